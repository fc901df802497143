#!/usr/bin/env bash
# Makes the portable Linux bundle from two built programs:
#   scripts/bundle-folder.sh <uploader> <control app> <output folder>
# gives <output folder>/orvane-vellik-linux-x86_64/ with bin/orvane-vellik,
# bin/quillmere, lib/ (every library they and Qt's plugins need, except those
# in packaging/bundle/exclude.txt), plugins/ (Qt's X11 and Wayland platform
# plugins and what they load), bin/qt.conf (so Qt finds plugins/ beside the
# program), share/icons; and beside it the same folder as
# orvane-vellik-linux-x86_64.tar.gz and orvane-vellik-linux-x86_64.zip
# (regular files and folders only, modes kept). Every program and library
# finds its libraries through RUNPATH inside the bundle.
set -euo pipefail

if [ $# -ne 3 ]; then
  echo "usage: $0 <uploader> <control app> <output folder>" >&2
  exit 2
fi
here="$(cd "$(dirname "$0")/.." && pwd)"
uploader="$(realpath "$1")"
control="$(realpath "$2")"
mkdir -p "$3"
out="$(realpath "$3")"
name=orvane-vellik-linux-x86_64
root="$out/$name"
exclude="$here/packaging/bundle/exclude.txt"

for tool in patchelf ldd strip zip tar; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/install-deps.sh" >&2; exit 1; }
done
qt_plugins="$(qtpaths6 --query QT_INSTALL_PLUGINS 2>/dev/null || true)"
[ -n "$qt_plugins" ] || qt_plugins=/usr/lib/x86_64-linux-gnu/qt6/plugins
[ -d "$qt_plugins/platforms" ] || { echo "Qt's plugins are not at $qt_plugins" >&2; exit 1; }

rm -rf "$root" "$root.tmp" "$out/$name.tar.gz" "$out/$name.zip"
mkdir -p "$root.tmp"/{bin,lib,plugins}
stage="$root.tmp"

install -m 0755 "$uploader" "$stage/bin/orvane-vellik"
install -m 0755 "$control" "$stage/bin/quillmere"
strip --strip-unneeded "$stage/bin/orvane-vellik" "$stage/bin/quillmere"

# Qt's plugins for X11 and Wayland: the platform plugins, the Wayland shell,
# decoration and graphics integrations they load, X11's GL integrations, the
# input methods, and TLS for the site's address.
plugin_sets=(platforms/libqxcb.so platforms/libqwayland-generic.so platforms/libqwayland-egl.so
  'wayland-shell-integration/*.so' 'wayland-decoration-client/*.so' 'wayland-graphics-integration-client/*.so'
  'xcbglintegrations/*.so' 'platforminputcontexts/*.so' tls/libqopensslbackend.so)
for pattern in "${plugin_sets[@]}"; do
  for plugin in $qt_plugins/$pattern; do
    [ -f "$plugin" ] || continue
    relative="${plugin#"$qt_plugins"/}"
    mkdir -p "$stage/plugins/$(dirname "$relative")"
    install -m 0644 "$plugin" "$stage/plugins/$relative"
  done
done
[ -f "$stage/plugins/platforms/libqxcb.so" ] || { echo "Qt's xcb platform plugin is missing" >&2; exit 1; }
[ -f "$stage/plugins/platforms/libqwayland-generic.so" ] ||
  echo "note: Qt's Wayland platform plugin is missing (qt6-wayland); the bundle runs on X11 and XWayland only" >&2

excluded() {
  local file="$1" pattern
  while read -r pattern; do
    case "$pattern" in ''|'#'*) continue ;; esac
    # shellcheck disable=SC2254
    case "$file" in $pattern) return 0 ;; esac
  done < "$exclude"
  return 1
}

# Every library the programs and plugins load, directly or through each
# other (ldd follows the whole chain), copied under the name asked for.
# Some are opened by name at run time: libssl by the TLS plugin, libXcursor
# by the xcb platform plugin for the cursor theme.
mapfile -t elves < <(find "$stage/bin" "$stage/plugins" -type f)
extra=()
for lib in libssl.so.3 libcrypto.so.3 libXcursor.so.1; do
  path="$(ldconfig -p | awk -v n="$lib" '$1 == n && /x86-64/ && !found { found = $NF } END { print found }')"
  [ -n "$path" ] && extra+=("$path")
done
missing=0
while read -r soname path; do
  if excluded "$soname"; then continue; fi
  if [ "$path" = "not" ]; then echo "unresolved library: $soname" >&2; missing=1; continue; fi
  [ -e "$stage/lib/$soname" ] || install -m 0644 "$(realpath "$path")" "$stage/lib/$soname"
done < <(for elf in "${elves[@]}" "${extra[@]}"; do ldd "$elf"; done |
           awk '$2 == "=>" { print $1, $3 }' | sort -u)
for path in "${extra[@]}"; do
  base="$(basename "$path")"
  [ -e "$stage/lib/$base" ] || install -m 0644 "$(realpath "$path")" "$stage/lib/$base"
done
[ "$missing" -eq 0 ] || exit 1

# Each file finds the bundle's libraries from where it lies.
for elf in "$stage"/bin/*; do patchelf --set-rpath '$ORIGIN/../lib' "$elf"; done
for elf in "$stage"/lib/*; do patchelf --set-rpath '$ORIGIN' "$elf"; done
find "$stage/plugins" -type f -name '*.so' -exec patchelf --set-rpath '$ORIGIN/../../lib' {} +

# Qt reads qt.conf beside the program: plugins come from the bundle, never
# from the build machine's Qt.
printf '[Paths]\nPrefix = ..\nPlugins = plugins\n' > "$stage/bin/qt.conf"

# The icons the desktop entry names.
for size in 16 22 24 32 48 64 128 256; do
  mkdir -p "$stage/share/icons/hicolor/${size}x${size}/apps"
  install -m 0644 "$here/packaging/linux/icons/$size.png" "$stage/share/icons/hicolor/${size}x${size}/apps/quillmere.png"
done
mkdir -p "$stage/share/icons/hicolor/scalable/apps"
install -m 0644 "$here/packaging/linux/icons/quillmere.svg" "$stage/share/icons/hicolor/scalable/apps/quillmere.svg"

mv "$stage" "$root"
chmod -R u=rwX,go=rX "$root"
chmod 0755 "$root"/bin/orvane-vellik "$root"/bin/quillmere

# Both archives hold the one folder; neither holds a link.
if [ -n "$(find "$root" ! -type f ! -type d)" ]; then echo "the bundle holds something other than files and folders" >&2; exit 1; fi
(cd "$out" && tar --owner=0 --group=0 --numeric-owner -czf "$name.tar.gz" "$name")
(cd "$out" && find "$name" | LC_ALL=C sort | zip -q -X -@ "$name.zip")
du -sh "$root" "$out/$name.tar.gz" "$out/$name.zip"
