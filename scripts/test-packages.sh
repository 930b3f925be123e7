#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Debian packages of a build, as a Debian maintainer and a user meet them.
#   scripts/test-packages.sh [build directory]     (default build/release, built already)
#
# 1. dpkg-buildpackage -us -uc -b on a copy of the sources, packaging the build tree as it is
#    (debian/rules with SERLINK_BUILT_TREE: nothing is compiled again).
# 2. lintian on the result: an error or a warning fails.
# 3. Each package holds exactly its files; libserlink1 has the symbols file of the header's
#    functions, the ldconfig trigger and no maintainer scripts; the dependencies are there.
# 4. apt could install them here: their dependencies resolve.
# 5. dpkg installs them into a scratch root of their own, and scripts/check-installed.sh runs on
#    it: the examples built against libserlink-dev through CMake and through pkg-config (as a
#    cross build reads it) and run, the tool run, the manual pages rendered.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build/release}")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

version=$(dpkg-parsechangelog -S Version)
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
grep -q "^## \[$version\]" CHANGELOG.md || fail "CHANGELOG.md has no section for $version"

echo "-- dpkg-buildpackage -us -uc -b from $build"
# A copy, since dpkg-buildpackage writes into debian/ and puts its results beside the sources.
src=$work/serlink-$version
mkdir "$src"
tar -C . --exclude=./.git --exclude='./build*' --exclude=./out --exclude='./obj-*' \
  --exclude=./debian/tmp -cf - . | tar -C "$src" -xf -
start=$SECONDS
if ! (cd "$src" && SERLINK_BUILT_TREE=$build dpkg-buildpackage -us -uc -b) >"$work/build.log" 2>&1; then
  tail -40 "$work/build.log" >&2
  fail "dpkg-buildpackage"
fi
echo "   built in $((SECONDS - start)) s:"
(cd "$work" && printf '     %s\n' ./*.deb ./*.changes | sed 's|\./||')
changes=$work/serlink_${version}_${arch}.changes

echo "-- lintian"
start=$SECONDS
status=0
lintian --allow-root --fail-on error,warning --display-info --pedantic --tag-display-limit 0 \
  "$changes" >"$work/lintian.log" 2>&1 || status=$?
sed 's/^/   /' "$work/lintian.log"
echo "   lintian took $((SECONDS - start)) s; tags of any level (E and W fail):" \
  "$(grep -c '^[EWIPX]: ' "$work/lintian.log" || true)"
[ "$status" -eq 0 ] || fail "lintian found errors or warnings (exit $status)"

echo "-- contents and control fields"
deb() { echo "$work/${1}_${version}_${arch}.deb"; }
# contents PACKAGE REGEX...: the package's files and links are exactly these.
contents() {
  local package=$1
  shift
  local listing
  listing=$(dpkg-deb -c "$(deb "$package")" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./||' | sort)
  local pattern line
  for pattern in "$@" "usr/share/doc/$package/(changelog\.gz|copyright)"; do
    grep -qxE "$pattern" <<<"$listing" || fail "$package lacks $pattern"
  done
  while read -r line; do
    local known=0
    for pattern in "$@" "usr/share/doc/$package/(changelog\.gz|copyright)"; do
      if grep -qxE "$pattern" <<<"$line"; then known=1; break; fi
    done
    [ "$known" -eq 1 ] || fail "$package holds $line, which it should not"
  done <<<"$listing"
  echo "   $package: $(wc -l <<<"$listing") files"
}
lib=usr/lib/$multiarch
contents libserlink1 "$lib/libserlink\.so\.1" "$lib/libserlink\.so\.${version//./\\.}"
contents libserlink-dev usr/include/serlink\.h "$lib/libserlink\.so" "$lib/pkgconfig/serlink\.pc" \
  "$lib/cmake/Serlink/Serlink(Config|ConfigVersion|Targets|Targets-[a-z]+)\.cmake"
completion=()
[ ! -f tools/serlink/serlink.bash-completion ] || completion=(usr/share/bash-completion/completions/serlink)
contents serlink-tools usr/bin/serlink usr/share/man/man1/serlink\.1\.gz "${completion[@]}"
contents corvane usr/bin/corvane usr/share/man/man1/corvane\.1\.gz \
  usr/share/applications/corvane\.desktop usr/share/icons/hicolor/scalable/apps/corvane\.svg

control=$work/control
dpkg-deb -e "$(deb libserlink1)" "$control"
control_files=$(find "$control" -mindepth 1 -maxdepth 1 -printf '%f\n' | sort | tr '\n' ' ')
[ "$control_files" = "control md5sums shlibs symbols triggers " ] ||
  fail "libserlink1's control files are $control_files(no maintainer scripts wanted)"
grep -qx 'activate-noawait ldconfig' "$control/triggers" || fail "libserlink1 has no ldconfig trigger"
diff <(grep -o 'SERLINK_CALL [A-Za-z_0-9]*(' serlink/include/serlink.h | sed 's/SERLINK_CALL //; s/($//' | sort) \
  <(sed -n 's/^ \([A-Za-z_0-9]*\)@Base .*/\1/p' "$control/symbols" | sort) >&2 ||
  fail "libserlink1's symbols file does not list exactly the header's functions"
echo "   libserlink1: symbols file of $(grep -c '@Base' "$control/symbols") functions, ldconfig trigger, no maintainer scripts"
# field PACKAGE FIELD: the field's value.
field() { dpkg-deb -f "$(deb "$1")" "$2"; }
for want in "libserlink1 Multi-Arch same" "libserlink-dev Multi-Arch same" \
  "serlink-tools Multi-Arch foreign"; do
  # shellcheck disable=SC2086  # the words of $want are the three arguments
  set -- $want
  [ "$(field "$1" "$2")" = "$3" ] || fail "$1: $2 is not $3"
done
# needs PACKAGE DEPENDENCY...: each is among the package's dependencies.
needs() {
  local package=$1 depends
  shift
  depends=$(field "$package" Depends)
  echo "   $package Depends: $depends"
  for dep in "$@"; do
    grep -qE "(^|, )$dep" <<<"$depends" || fail "$package does not depend on $dep"
  done
}
needs libserlink1 'libc6 ' 'libstdc\+\+6 '
needs libserlink-dev "libserlink1 \(= ${version//./\\.}\)"
needs serlink-tools 'libserlink1 \(>= ' 'libc6 '
needs corvane 'libserlink1 \(>= ' 'libqt6widgets6 ' fonts-nanum fonts-wine qt6-qpa-plugins

echo "-- apt can install them here: their dependencies resolve"
debs=("$(deb libserlink1)" "$(deb libserlink-dev)" "$(deb serlink-tools)" "$(deb corvane)")
apt-get -s -q install "${debs[@]}" >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; fail "apt-get -s install"; }
echo "   apt would install: $(awk '$1 == "Inst" {print $2}' "$work/apt.log" | sort | tr '\n' ' ')"

echo "-- dpkg installs them into a scratch root"
root=$work/root
admin=$root/var/lib/dpkg
mkdir -p "$admin/info" "$admin/updates" "$admin/triggers"
touch "$admin/status" "$admin/available"
# The root's dpkg database has none of the packages' dependencies from the system: those are
# checked above; here the four install together as dpkg unpacks and configures them, and what
# they need of each other must be there.
dpkg --root="$root" --log=/dev/null --force-not-root --force-depends --force-script-chrootless \
  -i "${debs[@]}" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -i into $root"; }
if grep -E 'depends on (libserlink|serlink-tools|corvane)' "$work/dpkg.log" >&2; then
  fail "the packages do not satisfy each other's dependencies"
fi
installed=$(dpkg --root="$root" -l | awk '/^ii/ {print $2}' | sort | tr '\n' ' ')
[ "$installed" = "corvane libserlink-dev:$arch libserlink1:$arch serlink-tools " ] ||
  fail "installed in the scratch root: $installed"
echo "   installed: $installed"

scripts/check-installed.sh --root "$root"
