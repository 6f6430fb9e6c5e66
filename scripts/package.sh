#!/usr/bin/env bash
# Builds the Debian package build/quorvelbot_<version>_<arch>.deb from the release build:
# the desktop app and the service in /usr/lib/quorvel (the app starts the service beside it),
# both on PATH in /usr/bin, the page in /usr/share/quorvel, the desktop entry, the icon,
# manual pages made from --help, the copyright and the changelog. Depends is computed from
# the binaries by dpkg-shlibdeps; the tools the service runs are Recommends.
#   scripts/package.sh              set up and build (scripts/setup.sh), then package
#   scripts/package.sh --no-build   package what build/ holds
# Needs dpkg-dev (dpkg-deb, dpkg-shlibdeps) and binutils, which come with the build tools.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build

if [[ "${1:-}" != "--no-build" ]]; then
  scripts/setup.sh
fi
for f in bin/quorvelbot bin/quorvel-server bin/modern_ui.html; do
  [[ -f "$build/$f" ]] || { echo "package: $build/$f is missing; build first" >&2; exit 1; }
done

version=$("$build/bin/quorvel-server" --version | awk '{print $2}')
arch=$(dpkg --print-architecture)
deb=$build/quorvelbot_${version}_${arch}.deb
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
stage=$work/quorvelbot
umask 022

DESTDIR=$stage cmake --install "$build" --prefix /usr >/dev/null
app=$stage/usr/lib/quorvel
# The release build keeps debug information; the package carries none.
for bin in "$app/quorvelbot" "$app/quorvel-server"; do
  strip --strip-unneeded --remove-section=.comment --remove-section=.note "$bin"
  chmod 0755 "$bin"
done

# Manual pages: the programs' own --help, so the two never disagree.
man=$stage/usr/share/man/man1
mkdir -p "$man"
manpage() {
  local name=$1 summary=$2
  {
    printf '.TH %s 1 "%s" "QuorvelBot %s" "User Commands"\n' "${name^^}" "$(date -u -d "@${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}" +%Y-%m-%d)" "$version"
    printf '.SH NAME\n%s \\- %s\n' "$name" "$summary"
    printf '.SH DESCRIPTION\n.nf\n'
    "$app/$name" --help | sed -e 's/\\/\\e/g' -e 's/^\([.'"'"']\)/\\\&\1/' -e 's/^-/\\-/'
    printf '.fi\n'
  } | gzip -9n >"$man/$name.1.gz"
}
manpage quorvelbot "desktop interview assistant (the app)"
manpage quorvel-server "desktop interview assistant (the service)"

doc=$stage/usr/share/doc/quorvelbot
mkdir -p "$doc"
install -m 0644 packaging/copyright "$doc/copyright"
sed "s/@VERSION@/$version/" packaging/changelog | gzip -9n >"$doc/changelog.gz"

# Ownership is root's inside the package (dpkg-deb --root-owner-group); modes are normalised.
find "$stage" -type d -exec chmod 0755 {} +
find "$stage/usr/share" -type f -exec chmod 0644 {} +

# Depends from the libraries the binaries link. dpkg-shlibdeps wants a debian/control to read.
mkdir -p "$work/src/debian"
printf 'Source: quorvelbot\n\nPackage: quorvelbot\nArchitecture: any\n' >"$work/src/debian/control"
depends=$(cd "$work/src" && dpkg-shlibdeps -O -e"$app/quorvelbot" -e"$app/quorvel-server" 2>/dev/null |
  sed -n 's/^shlibs:Depends=//p')
[[ -n "$depends" ]] || { echo "package: dpkg-shlibdeps found no dependencies" >&2; exit 1; }

size=$(du -sk --exclude=DEBIAN "$stage/usr" | cut -f1)
mkdir -p "$stage/DEBIAN"
sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@DEPENDS@/$depends/" -e "s/@SIZE@/$size/" \
  packaging/control >"$stage/DEBIAN/control"
(cd "$stage" && find usr -type f -print0 | sort -z | xargs -0 md5sum >DEBIAN/md5sums)
chmod 0644 "$stage/DEBIAN/control" "$stage/DEBIAN/md5sums"

rm -f "$deb"
dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
echo "$deb"
