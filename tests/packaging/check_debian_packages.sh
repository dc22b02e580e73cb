#!/usr/bin/env bash
# Checks what each Debian package holds and depends on: every file in the package it belongs to,
# no file elsewhere, the headers of the source tree all in the -dev package, and the dependencies
# on the runtime package at this version. Together the packages hold what a plain install of
# the build does, so that no install rule is left out of them.
# Usage: check_debian_packages.sh PACKAGE_DIR INCLUDE_DIR VERSION CMAKE BUILD_DIR MULTIARCH PYTHON
# VERSION is the Debian version, upstream version and revision. PYTHON is 1 when the build makes
# the python3-kyvstructuretools package (a cross build does not: the extension is the host's
# CPython's), 0 when it must make none.
set -euo pipefail

if (($# != 7)) || [[ "$7" != [01] ]]; then
  echo "usage: $0 PACKAGE_DIR INCLUDE_DIR VERSION CMAKE BUILD_DIR MULTIARCH PYTHON(0|1)" >&2
  exit 2
fi
package_dir="$1"
include_dir="$2"
version="$3"
cmake="$4"
build_dir="$5"
lib="usr/lib/$6"
python_expected="$7"
upstream="${version%-*}"
if [[ ! -d "$package_dir" ]]; then
  echo "skipped: no packages were made"
  exit 77
fi
failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

# The package file of the named package.
deb_of() {
  local matches=("$package_dir/${1}_${version}_"*.deb)
  echo "${matches[0]}"
}

# Checks that the package's files are exactly the paths matching the patterns, each matching one.
check_files() {
  local package="$1" files file pattern matched
  shift
  files="$(dpkg-deb --fsys-tarfile "$(deb_of "$package")" | tar -t | grep -v '/$' | sed 's|^\./||')"
  for file in $files; do
    matched=0
    for pattern in "$@"; do
      # shellcheck disable=SC2053
      [[ "$file" == $pattern ]] && matched=1
    done
    ((matched)) || fail "$package holds $file"
  done
  for pattern in "$@"; do
    matched=0
    for file in $files; do
      # shellcheck disable=SC2053
      [[ "$file" == $pattern ]] && matched=1
    done
    ((matched)) || fail "$package lacks $pattern"
  done
}

# Checks a control field against an extended regular expression.
check_field() {
  local package="$1" field="$2" expected="$3" value
  value="$(dpkg-deb -f "$(deb_of "$package")" "$field")"
  grep -Eq "$expected" <<<"$value" || fail "$package's $field is '$value', not /$expected/"
}

# The tool and the Python module depend on the runtime package as programs built against it do:
# at least the newest version of the symbols file.
symbols_version="$(sed -n 's/^ .* \([0-9][0-9.]*\)$/\1/p' "$build_dir/debian/symbols" | sort -V |
  tail -n 1)"
symbols_version="${symbols_version//./\\.}"
docs() { echo "usr/share/doc/$1/copyright usr/share/doc/$1/changelog.Debian.gz"; }
runtime=libkyvstructuretools1
exact_version="${version//./\\.}"
read -ra runtime_docs <<<"$(docs "$runtime")"
read -ra dev_docs <<<"$(docs libkyvstructuretools-dev)"
read -ra tool_docs <<<"$(docs kyvstruct)"
check_files "$runtime" "$lib/libKyvStructureTools.so.1" "$lib/libKyvStructureTools.so.$upstream" \
  "${runtime_docs[@]}"
headers=()
for header in "$include_dir"/*.h; do headers+=("usr/include/${header##*/}"); done
check_files libkyvstructuretools-dev "${headers[@]}" "$lib/libKyvStructureTools.so" \
  "$lib/cmake/KyvStructureTools/KyvStructureToolsConfig.cmake" \
  "$lib/cmake/KyvStructureTools/KyvStructureToolsConfigVersion.cmake" \
  "$lib/cmake/KyvStructureTools/KyvStructureToolsTargets.cmake" \
  "$lib/cmake/KyvStructureTools/KyvStructureToolsTargets-*.cmake" \
  "$lib/pkgconfig/kyvstructuretools.pc" "${dev_docs[@]}"
check_files kyvstruct usr/bin/kyvstruct usr/share/man/man1/kyvstruct.1.gz "${tool_docs[@]}"
packages=("$runtime" libkyvstructuretools-dev kyvstruct)
python_debs=("$package_dir"/python3-kyvstructuretools_*.deb)
if ((!python_expected)); then
  [[ ! -f "${python_debs[0]}" ]] || fail "a python3-kyvstructuretools package was made"
elif [[ ! -f "${python_debs[0]}" ]]; then
  fail "no python3-kyvstructuretools package was made"
else
  packages+=(python3-kyvstructuretools)
  read -ra python_docs <<<"$(docs python3-kyvstructuretools)"
  python=usr/lib/python3/dist-packages/kyvstructuretools
  check_files python3-kyvstructuretools "$python/__init__.py" "$python/_native.abi3.so" \
    "$python/_native.pyi" "$python/py.typed" "$python/layout.py" \
    "usr/lib/python3/dist-packages/kyvstructuretools-*.dist-info/METADATA" "${python_docs[@]}"
  check_field python3-kyvstructuretools Depends "(^|, )$runtime \\(>= $symbols_version\\)(,|$)"
  # Byte-compiled when installed, cleaned when removed, as Debian's Python packages are.
  for script in postinst:py3compile prerm:py3clean; do
    dpkg-deb -I "$(deb_of python3-kyvstructuretools)" "${script%:*}" |
      grep -Eq "^[[:space:]]*${script#*:} -p python3-kyvstructuretools$" ||
      fail "python3-kyvstructuretools's ${script%:*} does not run ${script#*:}"
  done
  check_field python3-kyvstructuretools Depends '(^|, )python3 \(>= 3\.11~\)(,|$)'
fi

# dpkg-shlibdeps found the C and C++ runtimes; the others need this very runtime package.
check_field "$runtime" Depends '(^|, )libc6 \(>= [^)]+\)'
check_field "$runtime" Depends '(^|, )libstdc\+\+6 \(>= [^)]+\)'
check_field libkyvstructuretools-dev Depends "^$runtime \\(= $exact_version\\)$"
check_field kyvstruct Depends "(^|, )$runtime \\(>= $symbols_version\\)(,|$)"
check_field kyvstruct Depends '(^|, )libc6 \(>= [^)]+\)'
# One source package at a Debian revision; the library and its -dev package co-install per
# architecture.
for package in "${packages[@]}"; do
  check_field "$package" Source '^kyvstructuretools$'
  check_field "$package" Version "^$exact_version$"
done
check_field "$runtime" Multi-Arch '^same$'
check_field libkyvstructuretools-dev Multi-Arch '^same$'
# Programs built against this version ask for at least it, and the loader cache is refreshed.
shlibs="$(dpkg-deb -I "$(deb_of "$runtime")" shlibs)"
[[ "$shlibs" == "libKyvStructureTools 1 $runtime (>= $version)" ]] || fail "shlibs: $shlibs"
symbols="$(dpkg-deb -I "$(deb_of "$runtime")" symbols)"
[[ "$symbols" == "libKyvStructureTools.so.1 $runtime #MINVER#"* ]] || fail "symbols: $symbols"
triggers="$(dpkg-deb -I "$(deb_of "$runtime")" triggers)"
[[ "$triggers" == "activate-noawait ldconfig" ]] || fail "triggers: $triggers"

# Each package's copyright file names every licence of the code inside it, with its text: the
# tool is built with CLI11's (BSD-3-clause) and nlohmann/json's (MIT, Debian's Expat) headers.
licences_of() {
  dpkg-deb --fsys-tarfile "$(deb_of "$1")" | tar -xO "./usr/share/doc/$1/copyright" |
    sed -n 's/^License: \(.*\)/\1/p' | sort -u | paste -sd' ' -
}
for package in "${packages[@]}"; do
  expected="Expat"
  [[ "$package" != kyvstruct ]] || expected="BSD-3-clause Expat"
  [[ "$(licences_of "$package")" == "$expected" ]] ||
    fail "$package's copyright names the licences $(licences_of "$package"), not $expected"
done
tool_copyright="$(dpkg-deb --fsys-tarfile "$(deb_of kyvstruct)" | tar -xO ./usr/share/doc/kyvstruct/copyright)"
for holder in "University of Cincinnati" "Niels Lohmann"; do
  [[ "$tool_copyright" == *"$holder"* ]] || fail "kyvstruct's copyright does not name $holder"
done

# The pkg-config module names its prefix, as zlib's and libdeflate's do.
pc="$(dpkg-deb --fsys-tarfile "$(deb_of libkyvstructuretools-dev)" |
  tar -xO "./$lib/pkgconfig/kyvstructuretools.pc")"
[[ "$(head -n 1 <<<"$pc")" == "prefix=/usr" ]] || fail "the pkg-config module begins: $(head -n 1 <<<"$pc")"

# Everything a plain install puts under the prefix is in one of the packages.
prefix="$(mktemp -d)"
trap 'rm -rf "$prefix"' EXIT
"$cmake" --install "$build_dir" --prefix "$prefix/usr" >/dev/null
installed="$(cd "$prefix" && find . ! -type d | sed -e 's|^\./||' -e 's|^usr/lib/python3\.[0-9]*/|usr/lib/python3.*/|' | sort)"
packaged="$(for deb in "$package_dir"/*.deb; do dpkg-deb --fsys-tarfile "$deb" | tar -t; done |
  grep -v '/$' | sed -e 's|^\./||' -e 's|^usr/lib/python3/|usr/lib/python3.*/|' |
  grep -v '^usr/share/doc/' | sort)"
[[ "$installed" == "$packaged" ]] ||
  fail "a plain install and the packages differ:$(diff <(echo "$installed") <(echo "$packaged") |
    grep '^[<>]' | tr '\n' ' ')"

((failures == 0)) || exit 1
echo "every package holds its own files and depends as it should"
