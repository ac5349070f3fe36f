#!/usr/bin/python3
# The reload written the way such helpers usually are in Python: one
# subprocess.run with both streams captured, then the same three report lines
# that valtoadm prints. The benchmark compares valtoadm against this.
import subprocess
import sys

result = subprocess.run(["/usr/bin/systemctl", "reload", "nginx"],
                        stdin=subprocess.DEVNULL, capture_output=True)
if result.returncode < 0:
    status = f"signal: {-result.returncode}"
else:
    status = f"exit code: {result.returncode}"
print(f"status: {status}")
print("stdout: " + result.stdout.decode("utf-8", errors="replace"))
print("stderr: " + result.stderr.decode("utf-8", errors="replace"))
sys.exit(0 if result.returncode == 0 else 101)
