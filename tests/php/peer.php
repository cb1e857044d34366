<?php
// A second implementation of the platform, on PHP's SoapServer, for the
// interoperability tests: started as `php -S 127.0.0.1:PORT -t DIR peer.php`
// with TARVIK_PEER_DIR=DIR, where the test has written one description per
// style (NAME.wsdl). GET /NAME.wsdl serves a description; POST /NAME is a
// call under that description. Each style keeps a platform of its own (users,
// tokens, queues) in DIR/NAME.state, so the sessions of the styles do not meet.
// A message sent as number N is tracked as "N_1"; a pending entry reads
// "N_1.TYPE.FORMAT.SENDER".

$dir = getenv('TARVIK_PEER_DIR');
if ($dir === false || !is_dir($dir)) {
    http_response_code(500);
    echo "TARVIK_PEER_DIR is not set\n";
    return;
}
ini_set('soap.wsdl_cache_enabled', '0');
ini_set('display_errors', '0');
date_default_timezone_set('UTC');

$path = parse_url($_SERVER['REQUEST_URI'], PHP_URL_PATH);
$name = basename($path, '.wsdl');
if (!preg_match('/^[a-z0-9-]+$/', $name) || !is_file("$dir/$name.wsdl")) {
    http_response_code(404);
    echo "no such style\n";
    return;
}
if ($_SERVER['REQUEST_METHOD'] === 'GET') {
    header('Content-Type: text/xml; charset=utf-8');
    readfile("$dir/$name.wsdl");
    return;
}

// The platform's state, read and written under a lock for the whole call.
final class Platform
{
    private const USERS = [
        'ana' => ['pass' => 'ana-php-1', 'esnif' => 'A12345674'],
        'bruno' => ['pass' => 'bruno-php-2', 'esnif' => 'B87654321'],
    ];

    private array $state;

    public function __construct(array $state)
    {
        $this->state = $state + ['tokens' => [], 'queues' => [], 'next' => 1000];
    }

    public function state(): array
    {
        return $this->state;
    }

    private function esnifOf(string $token, string $esnif): ?string
    {
        $owner = $this->state['tokens'][$token] ?? null;
        return $owner !== null && $owner === $esnif ? $owner : null;
    }

    public function Authenticate($user, $pass, $esnif)
    {
        $u = self::USERS[(string)$user] ?? null;
        if ($u === null || $u['pass'] !== (string)$pass || $u['esnif'] !== (string)$esnif) {
            return '01|Usuario o clave incorrectos';
        }
        $token = bin2hex(random_bytes(16));
        $this->state['tokens'][$token] = (string)$esnif;
        return "00|$token";
    }

    public function SendMessage($token, $esnif, $typeMessage, $esnifSender, $esnifRecipient, $format, $message, $extra)
    {
        if ($this->esnifOf((string)$token, (string)$esnif) === null) return '03|Token no valido';
        if ((string)$esnifSender !== (string)$esnif) return '04|El remitente no es el autenticado';
        if ((string)$extra !== '') return '05|Parametro no vacio';
        if (base64_decode((string)$message, true) === false) return '06|Mensaje no es Base64';
        $id = $this->state['next']++;
        $this->state['queues'][(string)$esnifRecipient][] = [
            'id' => $id, 'type' => (string)$typeMessage, 'format' => (string)$format,
            'from' => (string)$esnif, 'body' => (string)$message, 'at' => gmdate('YmdHis'),
        ];
        return "00|$id";
    }

    public function GetPendingMessages($token, $esnif, $from)
    {
        if ($this->esnifOf((string)$token, (string)$esnif) === null) return '03|Token no valido';
        if (!preg_match('/^[0-9]{14}$/', (string)$from)) return '07|Fecha no valida';
        $entries = [];
        foreach ($this->state['queues'][(string)$esnif] ?? [] as $m) {
            if (strcmp($m['at'], (string)$from) >= 0) {
                $entries[] = "{$m['id']}_1.{$m['type']}.{$m['format']}.{$m['from']}";
            }
        }
        $entries[] = gmdate('YmdHis');
        return '00|' . implode(',', $entries);
    }

    public function GetMessage($token, $esnif, $trkId)
    {
        if ($this->esnifOf((string)$token, (string)$esnif) === null) return '03|Token no valido';
        foreach ($this->state['queues'][(string)$esnif] ?? [] as $m) {
            if ("{$m['id']}_1" === (string)$trkId) return '00|' . $m['body'];
        }
        return '02|No existe el mensaje ' . $trkId;
    }

    public function GetEntregueseAdmitase($token, $esnif, $tipoDoc, $nifConsignatario, $numEntregueseAdmitase, $refMatricula)
    {
        if ($this->esnifOf((string)$token, (string)$esnif) === null) return '03|Token no valido';
        return "00|$tipoDoc;$nifConsignatario;$numEntregueseAdmitase;$refMatricula;para $esnif";
    }

    public function GetImportManifest($token, $esnif, $portOfCall)
    {
        if ($this->esnifOf((string)$token, (string)$esnif) === null) return '03|Token no valido';
        return "00|MANIFIESTO;$portOfCall;3 partidas";
    }

    public function GetEscala($token, $esnif, $portOfCall)
    {
        if ($this->esnifOf((string)$token, (string)$esnif) === null) return '03|Token no valido';
        return "00|ESCALA;$portOfCall;atracado";
    }

    public function GenericWS($token, $esnif, $function, $params, $fields, $records)
    {
        if ($this->esnifOf((string)$token, (string)$esnif) === null) return '03|Token no valido';
        if ((string)$function === 'Averia') throw new SoapFault('Server', "Fallo interno en $params");
        return "00|$function($params)[$fields|$records]";
    }
}

$lock = fopen("$dir/$name.lock", 'c');
flock($lock, LOCK_EX);
$file = "$dir/$name.state";
$state = is_file($file) ? json_decode(file_get_contents($file), true) : [];
$platform = new Platform(is_array($state) ? $state : []);
$server = new SoapServer("$dir/$name.wsdl", ['cache_wsdl' => WSDL_CACHE_NONE, 'encoding' => 'UTF-8']);
$server->setObject($platform);
$server->handle(file_get_contents('php://input'));
file_put_contents($file, json_encode($platform->state()));
flock($lock, LOCK_UN);
