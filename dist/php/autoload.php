<?php
// For a panel without Composer: loads the library's classes from src/ as
// Composer's PSR-4 autoloader would (see composer.json).
spl_autoload_register(static function (string $class): void {
    $prefix = 'Valto\\Valtoadm\\';
    if (strncmp($class, $prefix, strlen($prefix)) !== 0) {
        return;
    }
    $file = __DIR__ . '/src/' . str_replace('\\', '/', substr($class, strlen($prefix))) . '.php';
    if (is_file($file)) {
        require $file;
    }
});
