<?php
// A web panel's one call into valtoadm, as a panel makes it: sudo without a
// shell, one argument per word, both streams and the exit status kept.
// POST a JSON object {"args": ["SUBCOMMAND", ...]}, with "env": {NAME: VALUE}
// for the environment sudo is started with instead of the page's own, and
// "stdin": TEXT for what the command reads (set-password's password;
// /dev/null otherwise); the answer is {"user": ..., "status": N, "stdout":
// ..., "stderr": ...}.
// {"read": PATH} instead returns the file's content as this page's account
// sees it (only below /srv/ht), for the host names export-tor copies.
header('Content-Type: application/json');
$request = json_decode(file_get_contents('php://input'), true);
$user = posix_getpwuid(posix_geteuid())['name'];
if (isset($request['read'])) {
    $path = $request['read'];
    if (strncmp($path, '/srv/ht/', 8) !== 0 || strpos($path, '..') !== false) {
        http_response_code(400);
        exit;
    }
    $content = @file_get_contents($path);
    echo json_encode(['user' => $user, 'content' => $content === false ? null : $content]);
    exit;
}
$args = $request['args'] ?? null;
if (!is_array($args)) {
    http_response_code(400);
    exit;
}
$env = isset($request['env']) && is_array($request['env']) ? array_map('strval', $request['env']) : null;
$command = array_merge(['/usr/bin/sudo', '-n', '/usr/sbin/valtoadm'], array_map('strval', $args));
$stdin = isset($request['stdin']) ? strval($request['stdin']) : null;
$process = proc_open($command, [0 => $stdin === null ? ['file', '/dev/null', 'r'] : ['pipe', 'r'],
                                1 => ['pipe', 'w'], 2 => ['pipe', 'w']], $pipes, null, $env);
if ($process === false) {
    http_response_code(500);
    exit;
}
// A password is short: the pipe takes it whole before the command reads.
if ($stdin !== null) {
    fwrite($pipes[0], $stdin);
    fclose($pipes[0]);
}
// Both pipes at once, so that a full one cannot stall the other.
$out = $err = '';
stream_set_blocking($pipes[1], false);
stream_set_blocking($pipes[2], false);
while (!feof($pipes[1]) || !feof($pipes[2])) {
    $read = array_filter([$pipes[1], $pipes[2]], fn($p) => !feof($p));
    $write = $except = null;
    if (stream_select($read, $write, $except, null) === false) break;
    foreach ($read as $p) {
        $chunk = fread($p, 65536);
        if ($p === $pipes[1]) $out .= $chunk; else $err .= $chunk;
    }
}
fclose($pipes[1]);
fclose($pipes[2]);
$status = proc_close($process);
echo json_encode(['user' => $user, 'status' => $status, 'stdout' => $out, 'stderr' => $err],
                 JSON_INVALID_UTF8_SUBSTITUTE);
