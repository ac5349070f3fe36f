<?php

declare(strict_types=1);

// The library as a panel without Composer loads it, and the table of real
// reports of the build under test (tests/reports/capture).
require __DIR__ . '/../autoload.php';
spl_autoload_register(static function (string $class): void {
    $prefix = 'Valto\\Valtoadm\\Tests\\';
    if (str_starts_with($class, $prefix)) {
        require __DIR__ . '/' . substr($class, strlen($prefix)) . '.php';
    }
});

$table = getenv('VALTOADM_REPORTS');
if ($table === false || $table === '') {
    fwrite(STDERR, "VALTOADM_REPORTS names no table of reports: write one with tests/reports/capture\n");
    exit(1);
}
define('VALTOADM_REPORTS', json_decode(file_get_contents($table), true, 16, JSON_THROW_ON_ERROR));
