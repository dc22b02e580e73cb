#!/usr/bin/env bash
# Installs the Debian packages as a user would, into a throwaway system root: a private mount
# namespace whose / is an overlay over the host's / with its writes in memory, so that nothing
# reaches the host. There it builds the example program with find_package and with pkg-config,
# runs it and kyvstruct --version, imports the Python module from its installed place and runs the
# Python example with bytecode writing on, renders man kyvstruct, removes the packages with dpkg -r
# and purges them, and checks after each that nothing of theirs is left.
# Usage: install_debian_packages.sh PACKAGE_DIR EXAMPLE_DIR VERSION PYTHON
# VERSION is the Debian version; PYTHON is 1 when the build makes the python3-kyvstructuretools
# package (a cross build does not: the extension is the host's CPython's), 0 when not.
# A cross build's packages (of a foreign architecture that dpkg knows, with their dependencies
# installed): KYV_PACKAGE_TOOLCHAIN names the CMake toolchain file, KYV_PACKAGE_CXX the compiler
# and KYV_PACKAGE_PKG_CONFIG the pkg-config the example is built with, KYV_PACKAGE_EMULATOR the
# command that runs the programs.
# Needs root; exits 77, which the tests report as skipped, without it or without a tool it uses.
set -euo pipefail

if (($# != 4)) || [[ "$4" != [01] ]]; then
  echo "usage: $0 PACKAGE_DIR EXAMPLE_DIR VERSION PYTHON(0|1)" >&2
  exit 2
fi
package_dir="$(realpath -m "$1")"
example_dir="$(realpath "$2")"
version="$3"
python="$4"
script="$(realpath "$0")"
packages=(libkyvstructuretools1 libkyvstructuretools-dev kyvstruct)
((!python)) || packages+=(python3-kyvstructuretools)

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

case "${KYV_THROWAWAY_ROOT:-}" in
"")
  if [[ ! -d "$package_dir" ]]; then
    echo "skipped: no packages were made"
    exit 77
  fi
  for tool in unshare mount chroot dpkg cmake c++ "${KYV_PACKAGE_PKG_CONFIG:-pkg-config}" man; do
    if ! command -v "$tool" >/dev/null; then
      echo "skipped: $tool is missing"
      exit 77
    fi
  done
  if [[ $(id -u) -ne 0 ]]; then
    echo "skipped: installing packages into a throwaway root needs root"
    exit 77
  fi
  # In a chroot or a container without CAP_SYS_ADMIN, root may still get no mount namespace.
  if ! unshare_error="$(unshare --mount true 2>&1)"; then
    echo "skipped: no private mount namespace here: ${unshare_error:-unshare --mount failed}"
    exit 77
  fi
  exec env KYV_THROWAWAY_ROOT=namespace unshare --mount --propagation private \
    "$script" "$package_dir" "$example_dir" "$version" "$python"
  ;;
namespace)
  # Everything mounted here vanishes with the namespace, the overlay's writes with it.
  work="$(mktemp -d)"
  mount -t tmpfs -o size=1g kyv-throwaway "$work"
  mkdir "$work/upper" "$work/work" "$work/root"
  mount -t overlay -o "lowerdir=/,upperdir=$work/upper,workdir=$work/work" kyv-root "$work/root" ||
    {
      echo "skipped: no overlay over / here"
      exit 77
    }
  mount --rbind /dev "$work/root/dev"
  mount -t proc proc "$work/root/proc"
  # The overlay shows the host's root file system only, not what other mounts hold: the script,
  # the packages and the example go in with it.
  inside=/kyv-packaging-test
  mkdir -p "$work/root$inside"
  cp "$script" "$work/root$inside/"
  cp -r "$package_dir" "$work/root$inside/packages"
  cp -r "$example_dir" "$work/root$inside/example"
  if [[ -n "${KYV_PACKAGE_TOOLCHAIN:-}" ]]; then
    cp "$KYV_PACKAGE_TOOLCHAIN" "$work/root$inside/toolchain.cmake"
    export KYV_PACKAGE_TOOLCHAIN="$inside/toolchain.cmake"
  fi
  exec env KYV_THROWAWAY_ROOT=root chroot "$work/root" "$inside/${script##*/}" \
    "$inside/packages" "$inside/example" "$version" "$python"
  ;;
esac

# Inside the throwaway root.
cd "$(dirname "$package_dir")"
toolchain=()
[[ -z "${KYV_PACKAGE_TOOLCHAIN:-}" ]] || toolchain=(-DCMAKE_TOOLCHAIN_FILE="$KYV_PACKAGE_TOOLCHAIN")
cxx="${KYV_PACKAGE_CXX:-c++}"
pkg_config="${KYV_PACKAGE_PKG_CONFIG:-pkg-config}"
# shellcheck disable=SC2206  # the emulator's command, split into its words
emulator=(${KYV_PACKAGE_EMULATOR:-})
debs=()
for package in "${packages[@]}"; do
  deb=("$package_dir/${package}_${version}_"*.deb)
  [[ -f "${deb[0]}" ]] || fail "no $package package in $package_dir"
  debs+=("${deb[0]}")
  # Each package's files, and which of them the system had before.
  dpkg-deb --fsys-tarfile "${deb[0]}" | tar -t | sed -e 's|^\./|/|' -e 's|/$||' | grep -v '^$' \
    >>files
done
while read -r path; do
  if [[ -e "$path" || -L "$path" ]]; then echo "$path"; fi
done <files >present_before

dpkg -i "${debs[@]}" || fail "dpkg -i"
for package in "${packages[@]}"; do
  [[ "$(dpkg-query -W -f='${Version}' "$package")" == "$version" ]] || fail "$package not installed"
done

# The example program found with find_package, in /usr and nowhere else.
cmake -S "$example_dir" -B find_package -DCMAKE_BUILD_TYPE=Release "${toolchain[@]}" >/dev/null ||
  fail "configuring the example with find_package"
grep -Eqx 'KyvStructureTools_DIR:PATH=/usr/lib/[^/]+-linux-[^/]+/cmake/KyvStructureTools' \
  find_package/CMakeCache.txt ||
  fail "find_package found another package: $(grep KyvStructureTools_DIR find_package/CMakeCache.txt)"
cmake --build find_package >/dev/null || fail "building the example with find_package"
"${emulator[@]}" find_package/settings_example || fail "the example built with find_package"

# And with pkg-config, as the README shows.
# shellcheck disable=SC2046
"$cxx" -std=c++17 -o pkg_config_example "$example_dir/settings_example.cc" \
  $("$pkg_config" --cflags --libs kyvstructuretools) || fail "building the example with pkg-config"
"${emulator[@]}" ./pkg_config_example || fail "the example built with pkg-config"

version_text="$("${emulator[@]}" "$(command -v kyvstruct)" --version)" || fail "kyvstruct --version"
echo "$version_text"
[[ "$version_text" == *"${version%-*}"* && "$version_text" == *"CRC-32 backend: "* ]] ||
  fail "kyvstruct --version names not ${version%-*} and the CRC backend"

# The Python module from Debian's directory, by the system's interpreter, and its example, with
# bytecode writing on as for any user: postinst compiled the module already.
if ((python)); then
  python_directory=/usr/lib/python3/dist-packages/kyvstructuretools
  compiled=("$python_directory"/__pycache__/__init__.cpython-*.pyc)
  [[ -f "${compiled[0]}" ]] || fail "postinst did not byte-compile $python_directory"
  module="$(env -u PYTHONPATH -u KYV_STRUCTURE_TOOLS_LIBRARY -u PYTHONDONTWRITEBYTECODE \
    /usr/bin/python3 -c \
    'import kyvstructuretools as k; print(k.__file__, k.__version__)')" ||
    fail "import kyvstructuretools"
  [[ "$module" == "/usr/lib/python3/dist-packages/kyvstructuretools/__init__.py ${version%-*}" ]] ||
    fail "imported $module"
  example_output="$(env -u PYTHONPATH -u KYV_STRUCTURE_TOOLS_LIBRARY -u PYTHONDONTWRITEBYTECODE \
    /usr/bin/python3 \
    "$example_dir/python/use_from_python.py")" || fail "the Python example"
  [[ "$example_output" == "volume 11"* ]] || fail "the Python example printed: $example_output"
fi

# The manual page as man finds it, rendered without a warning.
man_text="$(MANWIDTH=80 man --warnings kyvstruct 2>man_warnings)" || fail "man kyvstruct"
[[ ! -s man_warnings ]] || fail "man kyvstruct warns: $(cat man_warnings)"
[[ "$man_text" == *"kyvstruct"* ]] || fail "man kyvstruct rendered nothing"

dpkg -r "${packages[@]}" || fail "dpkg -r"
for package in "${packages[@]}"; do
  # A package with a postrm script stays known as config-files until purged: only with no
  # configuration file of its own.
  status="$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)"
  [[ -z "$status" || "$status" == not-installed || "$status" == config-files ]] ||
    fail "$package is left as $status"
  [[ -z "$(dpkg-query -W -f='${Conffiles}' "$package" 2>/dev/null)" ]] ||
    fail "$package leaves configuration files"
done
left=()
while read -r path; do
  if [[ -e "$path" || -L "$path" ]] && ! grep -qxF "$path" present_before; then
    left+=("$path")
  fi
done <files
((${#left[@]} == 0)) || fail "left after dpkg -r: ${left[*]}"

# Purged, no package is known any more and still nothing of theirs is left.
dpkg --purge "${packages[@]}" || fail "dpkg --purge"
for package in "${packages[@]}"; do
  status="$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)"
  [[ -z "$status" || "$status" == not-installed ]] || fail "$package is left as $status after purge"
done
while read -r path; do
  if [[ -e "$path" || -L "$path" ]] && ! grep -qxF "$path" present_before; then
    fail "left after dpkg --purge: $path"
  fi
done <files
echo "installed, used, removed and purged: ${packages[*]}"
