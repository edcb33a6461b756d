#!/usr/bin/env bash
# Renders the button images and the window icon from the SVG sources in this
# folder into images/. Needs rsvg-convert (librsvg2-bin) and ImageMagick's
# convert (imagemagick); both are in scripts/setup.
set -euo pipefail
src="$(cd "$(dirname "$0")" && pwd)"
out="$(dirname "$src")"
for name in start stop cross settings; do
  rsvg-convert --width 96 --height 96 --format png --output "$out/$name-96.png" "$src/$name.svg"
done
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
rsvg-convert --width 32 --height 32 --format png --output "$scratch/tolvira-32.png" "$src/tolvira.svg"
"${CONVERT:-convert}" "$scratch/tolvira-32.png" "$out/tolvira-32.ico"
# The icon in the hicolor theme's PNG sizes (the SVG is installed as it is).
for size in 16 22 24 32 48 64 128 256; do
  mkdir -p "$out/hicolor/${size}x${size}"
  rsvg-convert --width "$size" --height "$size" --format png \
    --output "$out/hicolor/${size}x${size}/tolvira.png" "$src/tolvira.svg"
done
