#!/usr/bin/env bash
# Builds everything and runs the uploader's main job: the project's stand-in
# site on 127.0.0.1 plays the real one and signs its release with a key made
# for the demo, a sample game folder with one save lives under a temporary
# HOME, the addon is installed, one upload pass and then the service send the
# save. The demo's program (orvane-vellik-demo) is the product's command line
# trusting that key; the product's own program keeps the deployment's key.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
cmake --build build -j"$(nproc)" --target orvane-vellik-demo
version=$(sed -n 's/^project(orvane-vellik VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)

demo=$(mktemp -d)
site_pid=
cleanup() {
  [ -n "$site_pid" ] && kill "$site_pid" 2>/dev/null || true
  # DEMO_KEEP=1 keeps the game folder, state folder and site data to look at.
  if [ "${DEMO_KEEP:-}" = 1 ]; then echo "kept: $demo"; else rm -rf "$demo"; fi
}
trap cleanup EXIT
export HOME="$demo/home" XDG_CONFIG_HOME="$demo/home/.config"
mkdir -p "$HOME"

# The stand-in site, with an account key it accepts and a release of this
# version (the addon package) signed with the demo's release key.
key=demo-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')
mkdir -p "$demo/assets"
python3 - "$demo/assets/addon.zip" "$version" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as z:
    z.writestr("Quillmere/Quillmere.toc", "## Interface: 110200\n## Title: Quillmere\n## Version: %s\n" % sys.argv[2])
    z.writestr("Quillmere/Quillmere.lua", "-- the addon\n")
PY
python3 tools/site/site.py --data "$demo/site" --key "$key" --release-key build/demo/release.key \
  --assets "$demo/assets" --release-version "$version" --quiet > "$demo/site.out" &
site_pid=$!
for _ in $(seq 100); do [ -s "$demo/site.out" ] && break; sleep 0.1; done
base=$(head -n 1 "$demo/site.out")
[ -n "$base" ] || { echo "the stand-in site did not start"; exit 1; }
endpoint="$base/api/contrib/vellik"

# A game folder: the launcher's metadata, one retail client with its
# executable, and the addon's save of one account, written a minute ago.
game="$demo/World of Warcraft"
client="$game/_retail_"
save="$client/WTF/Account/EXAMPLE/SavedVariables/Quillmere.lua"
mkdir -p "$client/World of Warcraft.app/Contents/MacOS" "$(dirname "$save")"
printf 'Branch!STRING:0|Active!DEC:1|Build Key!HEX:16|Version!STRING:0|Product!STRING:0\nus|1|0123456789abcdef|11.2.0.62213|wow\n' > "$game/.build.info"
printf 'Product Flavor!STRING:0\nwow\n' > "$client/.flavor.info"
python3 - "$client/World of Warcraft.app/Contents/MacOS/World of Warcraft" <<'PY'
import struct, sys
# A single-architecture 64-bit Mach-O executable header with one UUID command.
header = struct.pack("<8I", 0xfeedfacf, 0x0100000c, 0, 2, 1, 24, 0, 0) + struct.pack("<2I", 0x1b, 24) + b"\x42" * 16
open(sys.argv[1], "wb").write(header)
PY
cat > "$save" <<'LUA'
QuillmereDB = {
	["characters"] = {
		["Alanna-Silvermoon"] = {
			["level"] = 80,
			["gold"] = 1234.5,
			["bags"] = {
				"item:19019::::::::80", -- [1]
				"item:17182::::::::80", -- [2]
			},
		},
	},
	["version"] = 1,
}
LUA
touch -d '1 minute ago' "$save"

vellik=build/uploader/cli/orvane-vellik-demo
mkdir -p "$XDG_CONFIG_HOME/orvane-vellik"
chmod 700 "$XDG_CONFIG_HOME/orvane-vellik"
printf '%s\n' "$key" > "$XDG_CONFIG_HOME/orvane-vellik/key"

echo "== orvane-vellik run --once --wow \"$game\" --endpoint $endpoint"
"$vellik" run --once --wow "$game" --endpoint "$endpoint"
echo
echo "== what the site received ($base/uploads)"
python3 - "$demo/site/uploads" <<'PY'
import json, os, sys
folder = sys.argv[1]
for line in open(os.path.join(folder, "index.jsonl")):
    u = json.loads(line)
    print("upload %s flavor=%s raw=%d gzip=%d duplicate=%s" % (u["id"], u["flavor"], u["raw"], u["gzip"], u["duplicate"]))
    print(open(os.path.join(folder, u["file"])).read())
PY
echo
echo "== orvane-vellik status --wow \"$game\" --endpoint $endpoint"
"$vellik" status --wow "$game" --endpoint "$endpoint"

# The same uploader as the background service: in the foreground, its log on
# standard error, the addon installed on the player's request, a save written
# while it runs, then a clean stop.
echo
echo "== orvane-vellik run --wow \"$game\" --endpoint $endpoint   (the service)"
"$vellik" run --wow "$game" --endpoint "$endpoint" &
service_pid=$!
trap '[ -n "${service_pid:-}" ] && kill "$service_pid" 2>/dev/null; cleanup' EXIT
api=http://127.0.0.1:47930
for _ in $(seq 100); do curl -fs -o /dev/null "$api/v1/status" && break; sleep 0.1; done
# A client that was there before the uploader first looked is left alone
# until the player asks, as the Quillmere window's "Install" button does.
echo "-- the player presses \"Install\" beside the missing addon in the Quillmere window"
curl -fsS -o /dev/null -X POST -H "X-Vellik-Control: $(head -n 1 "$XDG_CONFIG_HOME/orvane-vellik/control-token")" \
  -H 'Content-Type: application/json' -d '{}' "$api/v1/addon"
sleep 1
echo "-- the player logs out: the game writes the save again"
sed -i 's/\["level"\] = 80/["level"] = 81/' "$save"
before=$(wc -l < "$demo/site/uploads/index.jsonl")
for _ in $(seq 300); do
  [ "$(wc -l < "$demo/site/uploads/index.jsonl")" -gt "$before" ] && break
  sleep 0.1
done
echo "-- what the site received while the service runs"
tail -n 1 "$demo/site/uploads/index.jsonl"
echo "-- SIGTERM"
kill -TERM "$service_pid"
status=0
wait "$service_pid" || status=$?
service_pid=
echo "service exit status: $status"

state="$XDG_CONFIG_HOME/orvane-vellik"
toc="$client/Interface/AddOns/Quillmere/Quillmere.toc"
echo
echo "== summary"
if [ -f "$toc" ]; then
  echo "addon: Quillmere $(sed -n 's/^## Version: //p' "$toc") installed in the retail client ($client)"
else
  echo "addon: not installed in $client"
fi
released=$(curl -fsS "$base/assets/quillmere/release.json" | python3 -c 'import json, sys; print(json.load(sys.stdin)["version"])')
running=$("$vellik" check)
if grep -q ' release result=failed' "$state/uploader.log"; then
  echo "release: $released on the site was refused (see the log)"
elif [ "$released" = "$running" ]; then
  echo "release: $released on the site, signed with the demo's key and accepted; the uploader runs $running, so it is current"
else
  echo "release: $released on the site, signed with the demo's key; the uploader runs $running"
fi
echo "saves uploaded: $(wc -l < "$demo/site/uploads/index.jsonl") ($(grep -c ' by=run send ' "$state/uploader.log" || true) by the one pass, $(grep -c ' by=service send ' "$state/uploader.log" || true) by the service)"
echo "service: stopped by SIGTERM, exit status $status"
echo "where to look: the log $state/uploader.log, the site's uploads $demo/site/uploads"
[ "${DEMO_KEEP:-}" = 1 ] || echo "(the demo's folders are removed now; run with DEMO_KEEP=1 to keep them)"
