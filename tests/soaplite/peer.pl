#!/usr/bin/perl
# A second implementation of the platform, on Perl's SOAP::Lite and its HTTP
# daemon, for the interoperability tests: `perl peer.pl`. It listens on a free
# loopback port and prints "PORT" on the first line of standard output; the
# test writes the description that points at it. Its handlers return plain
# scalars, which SOAP::Lite types as it likes: xsd:string for ASCII, and
# xsd:base64Binary (the UTF-8 bytes) for anything that is not plain ASCII.
# The daemon serves one connection at a time, each for as long as its client
# keeps it open. It ends when its standard input closes, or after an hour.
# A message sent as number N is tracked as "N_1"; a pending entry reads
# "N_1.TYPE.FORMAT.SENDER".
use strict;
use utf8;
use warnings;

use SOAP::Transport::HTTP;

package TarvikPlatform;

use POSIX qw(strftime);

my %users = (
    ana   => { pass => 'ana-perl-1',   esnif => 'A12345674' },
    bruno => { pass => 'bruno-perl-2', esnif => 'B87654321' },
);
my %tokens;
my %queues;
my $next = 2000;

sub esnifOf {
    my ($token, $esnif) = @_;
    my $owner = $tokens{$token // ''};
    return defined $owner && $owner eq ($esnif // '') ? $owner : undef;
}

sub Authenticate {
    my ($class, $user, $pass, $esnif) = @_;
    my $u = $users{$user // ''};
    return '01|Usuario o clave incorrectos'
        unless $u && $u->{pass} eq ($pass // '') && $u->{esnif} eq ($esnif // '');
    my $token = join '', map { sprintf '%02x', int rand 256 } 1 .. 16;
    $tokens{$token} = $esnif;
    return "00|$token";
}

sub SendMessage {
    my ($class, $token, $esnif, $type, $sender, $recipient, $format, $message, $extra) = @_;
    return '03|Token no valido' unless esnifOf($token, $esnif);
    return '04|El remitente no es el autenticado' unless ($sender // '') eq $esnif;
    return '05|Parametro no vacio' if ($extra // '') ne '';
    return '06|Mensaje no es Base64' unless ($message // '') =~ m{\A(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?\z};
    my $id = $next++;
    push @{ $queues{$recipient} }, { id => $id, type => $type, format => $format, from => $esnif,
                                     body => $message // '', at => strftime('%Y%m%d%H%M%S', gmtime) };
    return "00|$id";
}

sub GetPendingMessages {
    my ($class, $token, $esnif, $from) = @_;
    return '03|Token no valido' unless esnifOf($token, $esnif);
    return '07|Fecha no valida' unless ($from // '') =~ /\A[0-9]{14}\z/;
    my @entries = map { "$_->{id}_1.$_->{type}.$_->{format}.$_->{from}" }
                  grep { $_->{at} ge $from } @{ $queues{$esnif} || [] };
    return '00|' . join ',', @entries, strftime('%Y%m%d%H%M%S', gmtime);
}

sub GetMessage {
    my ($class, $token, $esnif, $trkId) = @_;
    return '03|Token no valido' unless esnifOf($token, $esnif);
    for my $m (@{ $queues{$esnif} || [] }) {
        return "00|$m->{body}" if "$m->{id}_1" eq ($trkId // '');
    }
    return '02|No existe el mensaje ' . ($trkId // '');
}

sub GetEntregueseAdmitase {
    my ($class, $token, $esnif, $tipoDoc, $nif, $number, $ref) = @_;
    return '03|Token no valido' unless esnifOf($token, $esnif);
    return "00|$tipoDoc;$nif;$number;$ref;para $esnif";
}

sub GetImportManifest {
    my ($class, $token, $esnif, $portOfCall) = @_;
    return '03|Token no valido' unless esnifOf($token, $esnif);
    return "00|MANIFIESTO DE IMPORTACIÓN;$portOfCall;3 partidas";
}

sub GetEscala {
    my ($class, $token, $esnif, $portOfCall) = @_;
    return '03|Token no valido' unless esnifOf($token, $esnif);
    return "00|ESCALA;$portOfCall;atracado";
}

sub GenericWS {
    my ($class, $token, $esnif, $function, $params, $fields, $records) = @_;
    return '03|Token no valido' unless esnifOf($token, $esnif);
    die SOAP::Fault->faultcode('Server')->faultstring("Fallo interno en $params") if ($function // '') eq 'Averia';
    return "00|$function($params)[$fields|$records]";
}

package main;

$SIG{ALRM} = sub { exit 0 };
alarm 3600;

my $daemon = SOAP::Transport::HTTP::Daemon->new(LocalAddr => '127.0.0.1', LocalPort => 0, Reuse => 1)
    or die "cannot listen: $!\n";
$daemon->dispatch_with({ 'urn:TarvikWS' => 'TarvikPlatform' });
$daemon->dispatch_to('TarvikPlatform');
$| = 1;
print $daemon->sockport, "\n";

# The daemon's own loop, one connection at a time, in a child; this process
# ends it when standard input closes (the test went, however it ended).
my $child = fork // die "cannot fork: $!\n";
if ($child == 0) {
    close STDIN;
    $daemon->handle;
    exit 0;
}
1 while sysread(STDIN, my $buffer, 4096);
kill 'TERM', $child;
waitpid $child, 0;
exit 0;
