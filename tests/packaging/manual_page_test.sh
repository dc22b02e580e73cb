#!/usr/bin/env bash
# The manual page renders without a warning, and it and kyvstruct --help agree: the same
# commands, and for the tool and each command the same option names (--help, which every command
# has, is described once for all).
# Usage: manual_page_test.sh KYVSTRUCT MANUAL_PAGE
# Exits 77, which the tests report as skipped, without man or groff.
set -euo pipefail

kyvstruct="$1"
page="$2"
failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

if command -v man >/dev/null; then
  render=(man --warnings -l "$page")
elif command -v groff >/dev/null; then
  render=(groff -man -Tutf8 -ww "$page")
else
  echo "skipped: neither man nor groff is installed"
  exit 77
fi
warnings="$(MANWIDTH=80 "${render[@]}" 2>&1 >/dev/null)" || fail "${render[*]} failed"
[[ -z "$warnings" ]] || fail "the page renders with warnings: $warnings"

# A list of lines on one line.
words() { tr '\n' ' ' <<<"$1" | sed 's/ $//'; }
# The lines of a help text's section ("Options:", "Subcommands:") up to the next empty line.
help_section() { sed -n "/^$1:\$/,/^\$/p" | sed '1d;/^$/d'; }
# The option names of --help's Options section, one a line, sorted.
help_options() {
  "$kyvstruct" "$@" --help | help_section Options | awk '{ print $1 }' | tr , '\n' |
    grep -E '^-' | sort -u
}
# The lines of the page's section or subsection whose heading's first word is $2 (.SH or .SS).
page_section() {
  awk -v macro="$1" -v name="$2" '
    /^\.S[HS]( |$)/ { heading = $2; gsub(/"/, "", heading)
                      inside = ($1 == macro && heading == name); next }
    inside' "$page"
}
# The option names tagged by .TP items in the given page lines, one a line, sorted.
page_options() {
  awk 'tagged { print; tagged = 0 } /^\.TP/ { tagged = 1 }' | sed 's/\\-/-/g' |
    grep -oE '(^|[ "])--?[A-Za-z0-9][A-Za-z0-9-]*' | tr -d ' "' | sort -u
}
# The commands of the page: the headings of its subsections under COMMANDS.
page_commands() {
  awk '/^\.SH / { inside = ($2 == "COMMANDS"); next } inside && /^\.SS / { print $2 }' "$page" |
    tr -d '"' | sort -u
}

commands="$("$kyvstruct" --help | help_section Subcommands | awk '{ print $1 }' | sort -u)"
[[ -n "$commands" ]] || fail "kyvstruct --help lists no command"
[[ "$commands" == "$(page_commands)" ]] ||
  fail "commands differ: --help has $(words "$commands"), the page $(words "$(page_commands)")"

compare() {
  local what="$1" help="$2" page_list="$3"
  [[ "$help" == "$page_list" ]] ||
    fail "$what: --help has options $(words "$help"), the page $(words "$page_list")"
}
compare "kyvstruct" "$(help_options)" "$(page_section .SH OPTIONS | page_options)"
for command in $commands; do
  # `layout` runs the layout generator, which builds only where libclang is found.
  if [[ $command == layout ]] && ! "$kyvstruct" layout --version >/dev/null 2>&1; then
    echo "kyvstruct layout: not compared, kyvstruct-layout is not built here"
    continue
  fi
  compare "kyvstruct $command" "$(help_options "$command" | grep -vxE -- '-h|--help' || true)" \
    "$(page_section .SS "$command" | page_options)"
done

((failures == 0)) || exit 1
echo "the page renders cleanly and names the options of --help: $(words "$commands")"
