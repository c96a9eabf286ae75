#!/usr/bin/env bash
# The recognizer's decoder on one page in every encoding its writers make of it, beside PNG of
# the same page: the page of the decoders' tests, and a page of text scaled to a photo's size.
# Prints figures; never fails a build.
#   bench/image-formats.sh [rounds=15] [width=4000]
# Needs scripts/build first, and the writers that native/vumo-ocr/test/fixtures/make-fixtures.sh
# names: apt-get install libheif-examples libavif-bin libtiff-tools imagemagick python3-pil
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
rounds=${1:-15}
width=${2:-4000}
program=${IMAGE_DECODE_BENCH:-$here/../build/bench/image_decode_bench}
fixtures=$here/../native/vumo-ocr/test/fixtures
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

formats() {  # folder, page name: the PNG first, then each encoding
  local dir=$1 name=$2
  echo "$dir/$name.png"
  for suffix in .heic -alpha.heic -grid.heic .avif -10bit.avif -tiled-lzw.tif -tiled-jpeg.tif \
    -rle8.bmp -rle4.bmp -565.bmp -alpha-v5.bmp -alpha.bmp -transparent.gif; do
    echo "$dir/$name$suffix"
  done
}

echo "The tests' page (720 x 190):"
mapfile -t small < <(formats "$fixtures" printed-text)
"$program" "$rounds" "${small[@]}"

# A paragraph of the recognition benchmark, scaled to a phone photo's width.
convert "$here/ocr/images/en-paragraph.png" -resize "${width}x" -type TrueColor "$work/page.png"
"$fixtures/make-fixtures.sh" "$work/page.png" "$work" >/dev/null
echo
echo "The same page as a paragraph $(identify -format '%w x %h' "$work/page.png"):"
mapfile -t large < <(formats "$work" page)
"$program" "$rounds" "${large[@]}"
