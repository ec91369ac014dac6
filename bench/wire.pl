#!/usr/bin/perl
# SPDX-License-Identifier: MIT
# What one process said to a PostgreSQL server, read from strace's record of it
#   strace -f -ttt -T -xx -s 65536 -e trace=execve,openat,write,connect,sendto,recvfrom
# (bench/postgres.sh makes it). A round trip is a run of sends on the socket
# that the process then waits on until an answer comes: the sends that follow
# a received answer begin the next one, and sends that no answer follows (the
# goodbye) are none.
#
#   wire.pl count FILE     round_trips= sync= query= execute=: the round trips,
#                          and the protocol messages sent: Sync, simple Query,
#                          Execute (one a statement of the extended protocol)
#   wire.pl timeline FILE  the session's parts in ms (one line of key=value),
#                          then one line a round trip: "rt START_MS MS SQL"
use strict;
use warnings;

my ($mode, $file) = @ARGV;
die "usage: wire.pl count|timeline FILE\n" unless $mode && $file;
open(my $in, '<', $file) or die "$file: $!\n";

sub bytes { my ($hex) = @_; $hex =~ s/\\x([0-9a-f]{2})/chr(hex $1)/ge; return $hex; }

my (%unfinished, $main, $exec, $libpq, $last_library, $libs_end, $connect, $ended);
my @rts;    # {start, end, sent, got}
my $stream = '';
my @starts; # offset in $stream where each round trip's bytes begin
while (my $line = <$in>) {
  chomp $line;
  my $pid = $line =~ s/^(\d+)\s+// ? $1 : 0;
  $main //= $pid;
  if ($line =~ /^(\d+\.\d+) \+\+\+ exited/) {
    $ended = $1 if $pid == $main;
    next;
  }
  if ($line =~ /^(\d+\.\d+) (.*) <unfinished \.\.\.>$/) {
    $unfinished{$pid} = [$1, $2];
    next;
  }
  if ($line =~ /^\d+\.\d+ <\.\.\. \w+ resumed>(.*)$/) {
    my $begun = delete $unfinished{$pid} or next;
    $line = "$begun->[0] $begun->[1]$1";
  }
  my ($t, $call, $args, $ret, $dur) =
    $line =~ /^(\d+\.\d+) (\w+)\((.*)\) += (\S+).*?(?: <([\d.]+)>)?$/ or next;
  $dur //= 0;
  my ($text) = $args =~ /"((?:\\x[0-9a-f]{2})*)"/;
  $text = defined $text ? bytes($text) : '';
  if ($call eq 'execve') {
    $exec //= $t;
  } elsif ($call eq 'openat' && $ret =~ /^\d+$/) {
    $libpq //= $t if $text =~ /libpq\.so/;
    if (defined $libpq && !defined $connect && $text =~ /\.so/) {
      $last_library = $t;
      undef $libs_end;
    }
  } elsif ($call eq 'write' || $call eq 'connect') {
    # The libraries are loaded, their constructors run, once the program
    # does anything else: its first output, or its connection.
    $libs_end //= $t if defined $last_library;
    $connect //= $t if $call eq 'connect' && $text =~ /\.s\.PGSQL\./;
  } elsif ($call eq 'sendto' && $ret =~ /^\d+$/ && $ret > 0) {
    if (!@rts || $rts[-1]{got}) {
      push @rts, {start => $t, end => $t + $dur, sent => 0, got => 0};
      push @starts, length $stream;
    }
    $stream .= substr($text, 0, $ret);
  } elsif ($call eq 'recvfrom' && $ret =~ /^\d+$/ && $ret > 0 && @rts) {
    $rts[-1]{got} = 1;
    $rts[-1]{end} = $t + $dur;
  }
}
if (@rts && !$rts[-1]{got}) {
  pop @rts;
  $stream = substr($stream, 0, pop @starts) if $mode eq 'timeline';
}

# The messages the client sent, in the protocol's framing: a startup packet
# (after an SSL or GSS request, where one was made), then typed messages.
my %count;
my @sql = map { [] } @rts;
my ($at, $startup, $rt) = (0, 1, 0);
while ($at + 5 <= length $stream) {
  $rt++ while $rt + 1 < @starts && $starts[$rt + 1] <= $at;
  if ($startup) {
    my ($len, $code) = unpack('N N', substr($stream, $at, 8));
    $startup = 0 unless $code == 80877103 || $code == 80877104;
    push @{$sql[$rt]}, '(startup)' unless $startup;
    $at += $len;
    next;
  }
  my $type = substr($stream, $at, 1);
  my $len = unpack('N', substr($stream, $at + 1, 4));
  my $body = substr($stream, $at + 5, $len - 4);
  $count{$type}++;
  if ($type eq 'Q') {
    push @{$sql[$rt]}, (split /\0/, $body)[0];
  } elsif ($type eq 'P') {
    push @{$sql[$rt]}, (split /\0/, $body)[1];
  }
  $at += 1 + $len;
}

if ($mode eq 'count') {
  printf "round_trips=%d sync=%d query=%d execute=%d\n", scalar @rts, $count{S} // 0,
    $count{Q} // 0, $count{E} // 0;
  exit 0;
}

die "$file: no session in the record\n" unless defined $exec && @rts;
my $ms = sub { return sprintf '%.2f', 1000 * $_[0]; };
# The hash is the longest time between two round trips: the only work of the
# session that waits for nothing.
my ($hash_after, $gap) = (0, -1);
for my $i (0 .. $#rts - 1) {
  my $g = $rts[$i + 1]{start} - $rts[$i]{end};
  ($hash_after, $gap) = ($i, $g) if $g > $gap;
}
my $commit = $#rts;
for my $i (reverse 0 .. $#rts) {
  if (grep { /^COMMIT/i } @{$sql[$i]}) { $commit = $i; last; }
}
$libpq //= $connect // $rts[0]{start};
$libs_end //= $libpq;
$connect //= $rts[0]{start};
$ended //= $rts[-1]{end};
my %part = (
  start => $libpq - $exec,
  libpq => $libs_end - $libpq,
  menus => $connect - $libs_end,
  backend => $rts[0]{end} - $connect,
  login => $rts[$hash_after]{end} - $rts[0]{end},
  hash => $gap < 0 ? 0 : $gap,
  deposit => $rts[$commit]{end} - ($hash_after + 1 <= $commit ? $rts[$hash_after + 1]{start} : $rts[$commit]{start}),
  leave => $ended - $rts[$commit]{end},
  total => $ended - $exec,
);
print join(' ', map { "$_=" . $ms->($part{$_}) } qw(start libpq menus backend login hash deposit leave total)),
  "\n";
for my $i (0 .. $#rts) {
  my $what = join(' | ', @{$sql[$i]});
  $what =~ s/\s+/ /g;
  $what = substr($what, 0, 72) . '...' if length $what > 75;
  printf "rt %s %s %s\n", $ms->($rts[$i]{start} - $exec), $ms->($rts[$i]{end} - $rts[$i]{start}), $what;
}
