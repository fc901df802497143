#!/usr/bin/env bash
# Builds everything and runs the uploader's main job on a sample game folder
# under a temporary HOME, so nothing of the user's own setup is touched.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"

demo=$(mktemp -d)
trap 'rm -rf "$demo"' EXIT
export HOME="$demo/home" XDG_CONFIG_HOME="$demo/home/.config"
game="$demo/World of Warcraft"
mkdir -p "$HOME" "$game/_retail_/WTF/Account/EXAMPLE/SavedVariables"
printf 'QuillmereDB = {\n\t["version"] = 1,\n}\n' > "$game/_retail_/WTF/Account/EXAMPLE/SavedVariables/Quillmere.lua"

echo "== orvane-vellik status --wow \"$game\""
build/uploader/orvane-vellik status --wow "$game"
