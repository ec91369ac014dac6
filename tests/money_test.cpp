#include "support/dialogue_fixture.h"
