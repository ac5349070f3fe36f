<?php
// A web panel's calls into valtoadm, made as a panel makes them: through the
// PHP library that the package ships (examples/php), which runs
// sudo -n /usr/sbin/valtoadm without a shell and reads what it printed.
// POST a JSON object {"args": ["SUBCOMMAND", ...]}, with "env": {NAME: VALUE}
// for the environment sudo is started with instead of the page's own,
// "stdin": TEXT for set-password's line (a final line feed is the line's
// end), and "wait": SECONDS for the library's bound. A request of a
// subcommand's shape goes to its method, any other (a password split into
// words, an extra argument, a name the rules do not know) to the library's
// request(); the answer is {"user": ..., "call": METHOD, "status": N,
// "stdout": ..., "stderr": ..., "result": {...} or null, "failure": {"class":
// ..., "message": ..., "sudo": sudo's words} or null}.
// {"read": PATH} instead returns the file's content as this page's account
// sees it (only below /srv/ht), for the host names export-tor copies.

// The library, copied into the panel's own directory, outside of which its
// pool may open nothing: the one place that says where it is.
const VALTOADM_LIBRARY = __DIR__ . '/valtoadm-php';
require VALTOADM_LIBRARY . '/autoload.php';

use Valto\Valtoadm\Client;
use Valto\Valtoadm\Failure;
use Valto\Valtoadm\NotDone;
use Valto\Valtoadm\Result;
use Valto\Valtoadm\SudoRefused;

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
if (!is_array($args) || $args === []) {
    http_response_code(400);
    exit;
}
$args = array_map('strval', $args);
$env = isset($request['env']) && is_array($request['env']) ? array_map('strval', $request['env']) : null;
$stdin = isset($request['stdin']) ? strval($request['stdin']) : null;
$client = new Client(environment: $env, wait: isset($request['wait']) ? (float) $request['wait'] : null);

// The method for a request of that subcommand's shape: [its name, the call].
function method(Client $client, array $args, ?string $stdin): ?array
{
    [$subcommand, $rest] = [$args[0], array_slice($args, 1)];
    $line = $stdin === null ? null : (str_ends_with($stdin, "\n") ? substr($stdin, 0, -1) : $stdin);
    $methods = [
        'setup-user' => [2, 'setupUser'], 'remove-user' => [1, 'removeUser'], 'reload-nginx' => [0, 'reloadNginx'],
        'reload-tor' => [0, 'reloadTor'], 'reload-twins' => [0, 'reloadTwins'],
        'gemini-new-certificate' => [1, 'geminiNewCertificate'], 'le-install' => [1, 'leInstall'],
        'export-tor' => [2, 'exportTor'], 'check' => [0, 'check'], 'suspend-user' => [1, 'suspendUser'],
        'resume-user' => [1, 'resumeUser'], 'list-users' => [0, 'listUsers'],
    ];
    if ($subcommand === 'set-password' && count($rest) === 1 && $line !== null) {
        return ['setPassword', fn () => $client->setPassword($rest[0], $line)];
    }
    if ($subcommand === 'set-quota' && count($rest) === 2 && ctype_digit($rest[1]) && $stdin === null) {
        return ['setQuota', fn () => $client->setQuota($rest[0], (int) $rest[1])];
    }
    [$count, $name] = $methods[$subcommand] ?? [-1, null];
    if ($name === null || count($rest) !== $count || $stdin !== null) {
        return null;
    }
    return [$name, fn () => $client->$name(...$rest)];
}

[$call, $run] = method($client, $args, $stdin) ?? ['request', fn () => $client->request($args, $stdin)];
$answer = ['user' => $user, 'call' => $call, 'status' => null, 'stdout' => '', 'stderr' => '', 'result' => null,
           'failure' => null];
try {
    $result = $run();
    if ($result instanceof Result) {
        $answer = ['status' => $result->exitStatus, 'stdout' => $result->stdout, 'stderr' => $result->stderr,
                   'result' => $result] + $answer;
    } else {
        // listUsers gives the document itself, once valtoadm carried it out.
        $answer = ['status' => 0, 'result' => ['document' => $result]] + $answer;
    }
} catch (Failure $failure) {
    $answer = ['status' => $failure->exitStatus, 'stdout' => $failure->stdout, 'stderr' => $failure->stderr,
               'result' => $failure instanceof NotDone ? $failure->result : null,
               'failure' => ['class' => (new ReflectionClass($failure))->getShortName(),
                             'message' => $failure->getMessage(),
                             'sudo' => $failure instanceof SudoRefused ? $failure->sudoMessage : null]] + $answer;
}
echo json_encode($answer, JSON_INVALID_UTF8_SUBSTITUTE);
