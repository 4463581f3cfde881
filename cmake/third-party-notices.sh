#!/bin/sh
# third-party-notices.sh [--debian HEAD] OUTPUT TITLE ENTRY...
#
# Writes OUTPUT: a summary of what is built into the program, then each part's
# licence texts exactly as they were shipped to this machine, so that nothing
# in the notices is ever typed in by hand. An ENTRY is one of
#   NAME=FILE  FILE is itself the text to reproduce (the copyright file of an
#              unpacked Debian package or source package, or an upstream
#              tree's LICENSE);
#   NAME@FILE  FILE (a header or library that goes into the build) belongs to
#              an installed Debian package, whose copyright file is reproduced;
#   NAME!WHY   NAME is built in but its texts could not be found: WHY says
#              where they were looked for, and the notices say they are
#              missing rather than leave the part out.
# Parts whose texts are one and the same file (libstdc++ and libgcc, say) are
# listed together and reproduced once. The common licence texts that Debian's
# copyright files only point to are added at the end, except with --debian:
# then OUTPUT is a Debian package's copyright file, opening with the text in
# HEAD, and the system it is installed on has those texts already.
set -eu

debian_head=
if [ "${1:-}" = --debian ]; then debian_head=$2; shift 2; fi
[ $# -ge 3 ] || { echo "usage: $0 [--debian HEAD] OUTPUT TITLE ENTRY..." >&2; exit 2; }
output=$1
title=$2
shift 2

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
: > "$work/parts"   # one line per text: FILE<TAB>ORIGIN<TAB>NAMES

add_part() { # NAME FILE ORIGIN
  if awk -F '\t' -v f="$2" '$1 == f { found = 1 } END { exit !found }' "$work/parts"; then
    awk -F '\t' -v OFS='\t' -v f="$2" -v n="$1" '$1 == f { $3 = $3 ", " n } { print }' \
      "$work/parts" > "$work/parts.new"
    mv "$work/parts.new" "$work/parts"
  else
    printf '%s\t%s\t%s\n' "$2" "$3" "$1" >> "$work/parts"
  fi
}

missing=0
for entry in "$@"; do
  # The name ends at the first separator; a path may hold any of them.
  name=${entry%%[=@!]*}
  value=${entry#"$name"?}
  case ${entry#"$name"} in
    =*)
      file=$(realpath "$value")
      origin=$(basename "$file")
      # An unpacked Debian package: its changelog names the package and version.
      changelog=$(dirname "$file")/changelog.Debian.gz
      if [ "$origin" = copyright ] && [ -f "$changelog" ]; then
        package_version=$(gzip -dc "$changelog" | sed -n '1s/^\([^ ]*\) (\([^)]*\)).*/\1 \2/p')
        origin="usr/share/doc/${package_version%% *}/copyright in the Debian package $package_version"
      # The debian/ folder of a Debian source package, its changelog beside it.
      elif [ "$origin" = copyright ] && [ "$(basename "$(dirname "$file")")" = debian ] &&
           [ -f "$(dirname "$file")/changelog" ]; then
        package_version=$(sed -n '1s/^\([^ ]*\) (\([^)]*\)).*/\1 \2/p' "$(dirname "$file")/changelog")
        origin="debian/copyright in the Debian source package $package_version"
      fi
      ;;
    !*)
      missing=$((missing + 1))
      add_part "$name" "missing:$missing" "MISSING: $value, so its notices are not in this file"
      continue
      ;;
    @*)
      owned=$(realpath "$value")
      package=$(dpkg-query -S "$owned" 2>/dev/null | sed -n '1s/:.*//p')
      [ -n "$package" ] || { echo "$0: no installed Debian package holds $owned" >&2; exit 1; }
      version=$(dpkg-query -W -f '${Version}' "$package")
      file=$(realpath "/usr/share/doc/$package/copyright")
      origin="/usr/share/doc/$package/copyright of the Debian package $package $version"
      ;;
    *) echo "$0: not NAME=FILE, NAME@FILE or NAME!WHY: $entry" >&2; exit 2 ;;
  esac
  [ -f "$file" ] || { echo "$0: $name: $file is missing" >&2; exit 1; }
  add_part "$name" "$file" "$origin"
done

licences() { # the licence names a machine-readable Debian copyright file declares
  [ -f "$1" ] && head -1 "$1" | grep -q '^Format:' || return 0
  sed -n 's/^License:[[:space:]]*\(.*[^[:space:]]\)[[:space:]]*$/\1/p' "$1" | sort -u | awk '
    { out = out (NR > 1 ? ", " : "") $0 } END { print out }'
}

rule='================================================================================'
{
  [ -z "$debian_head" ] || cat "$debian_head"
  printf '%s\n\n' "$title: third-party notices"
  printf '%s\n' "These parts are built into the program. Each one's notices follow below,"
  printf '%s\n\n' "reproduced unchanged from the file named in its heading."
  while IFS='	' read -r file origin names; do
    printf '* %s\n    from: %s\n' "$names" "$origin"
    names_declared=$(licences "$file")
    [ -z "$names_declared" ] || printf '    licences named: %s\n' "$names_declared"
  done < "$work/parts"
  while IFS='	' read -r file origin names; do
    printf '\n%s\n%s\n%s\n%s\n\n' "$rule" "$names" "$origin" "$rule"
    case $file in
      missing:*) printf '%s\n' "The copyright notices and licence texts of $names are missing from this file." ;;
      *) cat "$file" ;;
    esac
  done < "$work/parts"
  # Debian's copyright files point to the common licence texts on a Debian
  # system instead of holding them; a Windows user has no such folder.
  [ -n "$debian_head" ] || cut -f1 "$work/parts" | grep -v '^missing:' | xargs grep -ho '/usr/share/common-licenses/[A-Za-z0-9.+_-]*' |
    sed 's/\.$//' | sort -u | while read -r ref; do
      [ -f "$ref" ] || continue
      text=$(realpath "$ref")
      grep -qxF "$text" "$work/texts" 2>/dev/null && continue
      echo "$text" >> "$work/texts"
      printf '\n%s\n%s\n%s\n\n' "$rule" "$text, referred to above (from this machine's Debian package $(dpkg-query -S "$text" | sed -n '1s/:.*//p'))" "$rule"
      cat "$text"
    done
} > "$work/out"
mv "$work/out" "$output"
