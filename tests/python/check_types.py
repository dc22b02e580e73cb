"""The package's annotations and stubs: mypy --strict on the package and on a caller's typed use of
it (typed_use.py), and mypy's stubtest of the stubs against the module as built (signatures,
names, classes). The package is found on PYTHONPATH. Exits with 77 when mypy is not installed."""

import importlib.util
import os
import pathlib
import subprocess
import sys
import tempfile

if importlib.util.find_spec("mypy") is None:
    print("skipped: mypy is not installed for this Python (Debian: mypy)")
    sys.exit(77)

here = pathlib.Path(__file__).resolve().parent
package = os.environ["PYTHONPATH"].split(os.pathsep)[0]
with tempfile.TemporaryDirectory() as cache:
    environment = dict(os.environ, MYPYPATH=package)
    checks = [
        ["-m", "mypy", "--strict", "--cache-dir", cache, "-p", "kyvstructuretools"],
        ["-m", "mypy", "--strict", "--cache-dir", cache, str(here / "typed_use.py")],
        ["-m", "mypy.stubtest", "kyvstructuretools"],
    ]
    failed = 0
    for check in checks:
        result = subprocess.run([sys.executable] + check, env=environment, cwd=cache)
        failed |= result.returncode
sys.exit(1 if failed else 0)
