"""The package installed with the library under a prefix of its own, imported with nothing but
PYTHONPATH naming its directory (PYTHONDONTWRITEBYTECODE unset, no KYV_STRUCTURE_TOOLS_LIBRARY,
no LD_LIBRARY_PATH): the extension's run path finds the installed library, and importlib.metadata
finds the installed distribution; without the installed library the import says where it
looked.

Arguments: the cmake program, the build tree, the package's directory relative to the prefix and
the library's."""

import os
import pathlib
import subprocess
import sys
import tempfile

cmake, build, python_directory, library_directory = sys.argv[1:5]
with tempfile.TemporaryDirectory() as prefix:
    for component in ("runtime", "python"):
        subprocess.run([cmake, "--install", build, "--prefix", prefix, "--component", component],
                       check=True, stdout=subprocess.DEVNULL)
    environment = {name: value for name, value in os.environ.items()
                   if name not in ("PYTHONPATH", "PYTHONDONTWRITEBYTECODE", "LD_LIBRARY_PATH",
                                   "KYV_STRUCTURE_TOOLS_LIBRARY")}
    environment["PYTHONPATH"] = os.path.join(prefix, python_directory)
    result = subprocess.run(
        [sys.executable, "-c",
         "import importlib.metadata, kyvstructuretools as kyv\n"
         "print(kyv.library_version(), importlib.metadata.version('kyvstructuretools'))\n"
         "print(kyv.__file__)\n"
         "print(*sorted({line.split()[-1] for line in open('/proc/self/maps')\n"
         "               if 'libKyvStructureTools' in line}))\n"],
        env=environment, cwd=prefix, capture_output=True, text=True)
    print(result.stdout + result.stderr, end="")
    if result.returncode != 0:
        sys.exit(1)
    versions, package, libraries = result.stdout.splitlines()
    installed = pathlib.Path(prefix)
    expected = {
        "versions": (versions, versions.split()[0] + " " + versions.split()[0]),
        "package": (package, str(installed / python_directory / "kyvstructuretools" /
                                 "__init__.py")),
        "library": (libraries, str((installed / library_directory /
                                    "libKyvStructureTools.so.1").resolve())),
    }
    failures = [f"{name}: {got!r}, expected {wanted!r}" for name, (got, wanted) in expected.items()
                if got != wanted]
    # The interpreter wrote its byte code beside the installed files.
    if not any(installed.glob(f"{python_directory}/kyvstructuretools/__pycache__/*.pyc")):
        failures.append("no byte code written beside the installed package")
    # Without the library the import names where it looked and the variable that names a file.
    for library in installed.glob(f"{library_directory}/libKyvStructureTools.so*"):
        library.unlink()
    system_has_it = subprocess.run(
        [sys.executable, "-c", "import ctypes; ctypes.CDLL('libKyvStructureTools.so.1')"],
        env=environment, cwd=prefix, capture_output=True).returncode == 0
    result = subprocess.run([sys.executable, "-c", "import kyvstructuretools"], env=environment,
                            cwd=prefix, capture_output=True, text=True)
    message = ("ImportError: kyvstructuretools: cannot find libKyvStructureTools.so.1; looked "
               "where the system's loader looks (the installed library's directory, "
               "LD_LIBRARY_PATH, the loader cache, /lib and /usr/lib) and in "
               "KYV_STRUCTURE_TOOLS_LIBRARY, which is unset; set KYV_STRUCTURE_TOOLS_LIBRARY to "
               "the library's path\n")
    if system_has_it:
        print("not checked: the import without the installed library, since the system has one")
    elif result.returncode == 0 or not result.stderr.endswith(message):
        failures.append(f"without the library the import said: {result.stderr}")
    print("\n".join(failures))
    sys.exit(1 if failures else 0)
