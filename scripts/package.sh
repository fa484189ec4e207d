#!/usr/bin/env bash
# Builds the Debian package of the plug-in from a configured build directory:
#   scripts/package.sh [BUILD_DIR] [OUTPUT_DIR]
# BUILD_DIR defaults to build, OUTPUT_DIR to BUILD_DIR. Only the plug-in is built, so a
# build directory configured with -DNEB_BUILD_TESTS=OFF -DNEB_BUILD_BENCHMARKS=OFF (no test
# libraries installed) is enough. NEB_PACKAGE_VERSION overrides the version (the package's
# and the one the diagnostics command reports).
# The package is reproducible: every file and archive member carries SOURCE_DATE_EPOCH
# (default: the time of the checkout's last commit, else of the changelog's last entry),
# so two builds of one commit give the same bytes in any directory (see CMakeLists.txt).
# Needs dpkg-dev (dpkg-shlibdeps) and binutils (strip).
set -euo pipefail
case "${1:-}" in
    -h|--help) sed -n '2,10s/^# \{0,1\}//p' "$0"; exit 0 ;;
esac
# Nothing about the package may depend on who builds it where: locale (sort order),
# umask (modes of created directories) or time zone.
export LC_ALL=C TZ=UTC
umask 022
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$root/build}")
out=$(realpath -m "${2:-$build}")
[ -f "$build/CMakeCache.txt" ] || { echo "package: $build is not a configured build directory" >&2; exit 1; }

name=neb-plugin-cumulocity
version=${NEB_PACKAGE_VERSION:-$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")}
maintainer=$(sed -n 's/^NEB_PACKAGE_MAINTAINER:STRING=//p' "$build/CMakeCache.txt")
plugin_dir=$(sed -n 's/^NEB_PLUGIN_INSTALL_DIR:PATH=//p' "$build/CMakeCache.txt")
arch=$(dpkg --print-architecture)
[ -n "$version" ] && [ -n "$maintainer" ] && [ -n "$plugin_dir" ] || { echo "package: version, maintainer or plug-in directory unknown" >&2; exit 1; }
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    if [ "$(git -C "$root" rev-parse --show-toplevel 2>/dev/null)" = "$(cd "$root" && pwd -P)" ]; then
        SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct)
    else
        SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l "$root/packaging/changelog" -S Timestamp)
    fi
fi
case "$SOURCE_DATE_EPOCH" in
    ''|*[!0-9]*) echo "package: SOURCE_DATE_EPOCH is not a number of seconds: '$SOURCE_DATE_EPOCH'" >&2; exit 1 ;;
esac
export SOURCE_DATE_EPOCH

cmake --build "$build" --target cumulocity -j2 >/dev/null
# A staging directory of this run's own: packages built from one build directory side by
# side (an upgrade's next to the current one) do not share one.
work=$(mktemp -d "$build/deb.XXXXXX")
trap 'rm -rf "$work"' EXIT
stage="$work/$name"
mkdir -p "$stage/DEBIAN"
DESTDIR="$stage" cmake --install "$build" --prefix /usr --component package >/dev/null
# The diagnostics command reports the package's version: generated again with it (the
# build's copy carries the project's).
/usr/bin/python3 "$root/shared/generate.py" "$root" "$work/versioned" "$version" "$plugin_dir" >/dev/null
install -m 0755 "$work/versioned/bin/neb-cumulocity-doctor" "$stage/usr/bin/neb-cumulocity-doctor"
# Debug symbols are left out of the package.
find "$stage" -name '*.so' -exec strip --strip-unneeded --remove-section=.comment --remove-section=.note {} +
install -d -m 0755 "$stage/usr/share/man/man1"
for page in neb-cumulocity-doctor neb-cumulocity-provision neb-cumulocity-decommission; do
    gzip -9n <"$build/generated/$page.1" >"$stage/usr/share/man/man1/$page.1.gz"
    chmod 0644 "$stage/usr/share/man/man1/$page.1.gz"
done

doc="$stage/usr/share/doc/$name"
install -d -m 0755 "$doc"
install -m 0644 "$root/packaging/copyright" "$doc/copyright"
gzip -9n <"$root/packaging/changelog" >"$doc/changelog.gz"
chmod 0644 "$doc/changelog.gz"
# The files integrators install by hand: the host's shared-/tmp drop-in, the sudoers rules.
install -d -m 0755 "$doc/examples"
for f in "$root"/packaging/examples/*; do
    install -m 0644 "$f" "$doc/examples/$(basename "$f")"
done
# The maintainer script and the system configuration as the build generated them.
sed -e "/^@SYSTEM_TOML@\$/{r $build/generated/system.toml" -e 'd}' \
    -e "/^@LOG_UPLOAD_WORKFLOW@\$/{r $root/packaging/log-upload/log_upload.toml" -e 'd}' \
    "$build/generated/postrm.in" >"$stage/DEBIAN/postrm"
chmod 0755 "$stage/DEBIAN/postrm"
install -m 0755 "$root/packaging/postinst" "$stage/DEBIAN/postinst"
install -d -m 0755 "$stage/usr/share/neb-plugin-cumulocity"
install -m 0644 "$root/packaging/log-upload/log_upload.toml" "$stage/usr/share/neb-plugin-cumulocity/log_upload.toml"
for f in doctor-report add-log-types; do
    install -m 0755 "$root/packaging/log-upload/$f" "$stage/usr/share/neb-plugin-cumulocity/$f"
done

# Library dependencies with versions from the binary itself. libneb.so.1 comes with the
# NEB host, whose package name is not known here: it is listed with no dependency.
plugin=$(find "$stage" -name libcumulocity.so)
mkdir -p "$work/shlibs/debian"
printf 'Source: %s\n\nPackage: %s\nArchitecture: any\n' "$name" "$name" >"$work/shlibs/debian/control"
printf 'libneb 1\n' >"$work/shlibs/debian/shlibs.local"
shlibs=$(cd "$work/shlibs" && dpkg-shlibdeps -O -l"$build/host" "$plugin" 2>/dev/null |
         sed -n 's/^shlibs:Depends=//p')
[ -n "$shlibs" ] || { echo "package: dpkg-shlibdeps found no dependencies" >&2; exit 1; }

# Installed-Size as dpkg-gencontrol counts it: each file in KiB rounded up, every other
# entry 1, so the figure does not depend on the build machine's file system (as du's would).
installed_size=$(cd "$stage" && find . -path ./DEBIAN -prune -o ! -path . -printf '%y %s\n' |
                 awk '{ n += ($1 == "f") ? int(($2 + 1023) / 1024) : 1 } END { print n + 0 }')
{
    echo "Package: $name"
    echo "Version: $version"
    echo "Architecture: $arch"
    echo "Maintainer: $maintainer"
    echo "Installed-Size: $installed_size"
    echo "Depends: $shlibs, curl, mosquitto-clients, openssl, procps, python3"
    echo "Recommends: mosquitto, sudo"
    echo "Section: net"
    echo "Priority: optional"
    echo "Description: $(cat "$root/packaging/description")"
} >"$stage/DEBIAN/control"

(cd "$stage" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z |
    xargs -0 md5sum >DEBIAN/md5sums)
chmod 0644 "$stage/DEBIAN/md5sums"

# Every entry gets the same time; dpkg-deb then sorts the members by name, gives them owner
# root and dates the ar members with SOURCE_DATE_EPOCH. One compressor thread: xz's
# multi-threaded output differs from its single-threaded one, and dpkg-deb would otherwise
# take as many threads as the machine has processors.
find "$stage" -exec touch --no-dereference --date="@$SOURCE_DATE_EPOCH" {} +
mkdir -p "$out"
deb="$out/${name}_${version}_${arch}.deb"
dpkg-deb --root-owner-group -Zxz -z6 --threads-max=1 --build "$stage" "$deb" >/dev/null
echo "$deb"
