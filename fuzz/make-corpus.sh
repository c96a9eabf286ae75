#!/usr/bin/env bash
# Writes the seed corpus of every fuzz target into corpus/<target>/, each seed made by a real
# writer of its format. The corpus is committed; run this only to change it.
# Needs python3-pil, libjpeg-turbo-progs (cjpeg), libtiff-tools (tiffcp), libheif-examples
# (heif-enc, with x265 and aom), libplist-utils (plistutil), GNU tar, bsdtar and gzip.
set -euo pipefail
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
corpus=$PWD/corpus
rm -rf "$corpus"
mkdir -p "$corpus"/{image_decode,tar_reader,gzip_decoder,extraction,property_list,strings_table}

# Images: a small page of text in every format and kind the recognizer reads.
images=$corpus/image_decode
/usr/bin/python3 - "$work" "$images" <<'PY'
import sys
from PIL import Image, ImageDraw
work, out = sys.argv[1:]
page = Image.new('L', (48, 16), 255)
ImageDraw.Draw(page).text((2, 2), 'Vumo', fill=0)
page.save(f'{work}/page.png')
colour = page.convert('RGB')
colour.putpixel((0, 0), (200, 30, 30))
ink = Image.new('RGBA', page.size)
ink.putdata([(0, 0, 0, 255 - v) for v in page.getdata()])
page.save(f'{out}/grey.png')
colour.save(f'{out}/colour.png')
ink.save(f'{out}/alpha.png')
page.quantize(4).save(f'{out}/palette.png')
page.save(f'{out}/grey.jpg', quality=80)
colour.save(f'{out}/progressive.jpg', quality=80, progressive=True)
colour.convert('CMYK').save(f'{out}/cmyk.jpg', quality=80)
page.save(f'{out}/page.gif')
page.convert('1').save(f'{out}/1bit.bmp')
page.quantize(16).save(f'{out}/4bit.bmp')
page.save(f'{out}/8bit.bmp')
colour.save(f'{out}/24bit.bmp')
ink.save(f'{out}/32bit-alpha.bmp')
colour.save(f'{out}/lzw.tif', compression='tiff_lzw')
page.convert('1').save(f'{out}/g4.tif', compression='group4')
colour.save(f'{out}/packbits.tif', compression='packbits')
colour.save(f'{out}/deflate.tif', compression='tiff_adobe_deflate')
colour.save(f'{out}/page.webp', quality=60)
page.save(f'{out}/page.jp2')
page.save(f'{out}/page.pgm')
page.convert('1').save(f'{out}/page.pbm')
colour.save(f'{out}/page.ppm')
PY
cjpeg -arithmetic -grayscale "$work/page.png" >"$images/arithmetic.jpg" 2>/dev/null ||
  /usr/bin/python3 -c "from PIL import Image; Image.open('$work/page.png').save('$work/page.ppm')" &&
  cjpeg -arithmetic -grayscale "$work/page.ppm" >"$images/arithmetic.jpg"
/usr/bin/python3 -c "from PIL import Image; Image.open('$images/lzw.tif').save('$work/plain.tif')"
tiffcp -t -w 16 -l 16 -c lzw "$work/plain.tif" "$images/tiled-lzw.tif"
tiffcp -t -w 16 -l 16 -c jpeg "$work/plain.tif" "$images/tiled-jpeg.tif"
heif-enc -q 40 "$work/page.png" -o "$images/page.heic" >/dev/null
/usr/bin/python3 -c "from PIL import Image; Image.open('$images/alpha.png').save('$work/ink.png')"
heif-enc -q 40 "$work/ink.png" -o "$images/alpha.heic" >/dev/null
heif-enc -A -q 40 "$work/page.png" -o "$images/page.avif" >/dev/null
# No writer here makes run-length BMPs: the recognizer's fixtures are the smallest at hand.
cp ../native/vumo-ocr/test/fixtures/printed-text-rle8.bmp "$images/rle8.bmp"
cp ../native/vumo-ocr/test/fixtures/printed-text-rle4.bmp "$images/rle4.bmp"

# Archives: the same few members, as each writer lays them out.
tree=$work/tree
mkdir -p "$tree/folder/deeper"
printf 'first file\n' >"$tree/folder/a.txt"
head -c 700 /dev/zero | tr '\0' 'x' >"$tree/folder/deeper/b.txt"
ln -s ../folder/a.txt "$tree/folder/link"
ln "$tree/folder/a.txt" "$tree/folder/hard"
long=$(printf 'long-name-%.0s' {1..12})
printf 'long\n' >"$tree/folder/$long.txt"
truncate -s 40960 "$tree/folder/sparse"
printf 'end' >>"$tree/folder/sparse"
tars=$work/tars
mkdir -p "$tars"
(cd "$tree" && tar --format=gnu --exclude=sparse -cf "$tars/gnu.tar" folder)
(cd "$tree" && tar --format=gnu --sparse -cf "$tars/gnu-sparse.tar" folder/sparse folder/a.txt)
(cd "$tree" && tar --format=ustar -cf "$tars/ustar.tar" folder/a.txt folder/deeper folder/link)
(cd "$tree" && tar --format=pax --exclude=sparse -cf "$tars/pax.tar" folder)
(cd "$tree" && tar --format=pax --sparse --sparse-version=1.0 -cf "$tars/pax-sparse.tar" \
  folder/sparse)
(cd "$tree" && tar --format=v7 -cf "$tars/v7.tar" folder/a.txt folder/deeper/b.txt)
(cd "$tree" && bsdtar --format=pax -cf "$tars/bsdtar-pax.tar" folder/a.txt folder/link)
/usr/bin/python3 - "$tree" "$tars" <<'PY'
import sys, tarfile
tree, tars = sys.argv[1:]
with tarfile.open(f'{tars}/python-pax.tar', 'w', format=tarfile.PAX_FORMAT) as t:
    t.add(f'{tree}/folder/a.txt', arcname='folder/\u00e9t\u00e9.txt')
    t.add(f'{tree}/folder/link', arcname='folder/link')
PY
# Members that would reach outside the destination, each in the way a writer can be made to store
# it: through a link to a folder beside it or at an absolute path, by "..", by an absolute path, as
# a hard link.
/usr/bin/python3 - "$tars" <<'PY'
import io, sys, tarfile
with tarfile.open(f'{sys.argv[1]}/escapes.tar', 'w', format=tarfile.GNU_FORMAT) as t:
    def add(name, kind=tarfile.REGTYPE, link='', data=b''):
        info = tarfile.TarInfo(name)
        info.type, info.linkname, info.size = kind, link, len(data)
        t.addfile(info, io.BytesIO(data))
    add('escape', tarfile.SYMTYPE, '../beside')
    add('escape/sentinel', data=b'through a link')
    add('escape/new', data=b'through a link')
    add('../beside/new', data=b'by parent')
    add('/beside/new', data=b'absolute')
    add('hard', tarfile.LNKTYPE, '../beside/sentinel')
    add('folder', tarfile.DIRTYPE)
    add('folder/up', tarfile.SYMTYPE, '..')
    add('folder/up/up/beside/new', data=b'two links up')
    # The folder outside that the extraction target keeps at this absolute path.
    add('absolute', tarfile.SYMTYPE, '/tmp/vumo-extraction-fuzz-outside')
    add('absolute/sentinel', data=b'through an absolute link')
    add('absolute/new', data=b'through an absolute link')
    add('hard-absolute', tarfile.LNKTYPE, '/tmp/vumo-extraction-fuzz-outside/sentinel')
PY
# The tar reader reads them bare; zero blocks at the end are cut, as a seed needs none of them.
for t in "$tars"/*.tar; do
  /usr/bin/python3 - "$t" "$corpus/tar_reader/$(basename "$t")" <<'PY'
import sys
data = open(sys.argv[1], 'rb').read()
while data.endswith(b'\0' * 512) and len(data) > 512:
    data = data[:-512]
open(sys.argv[2], 'wb').write(data + b'\0' * 1024)
PY
done
# An extraction is given them bare (packed on the way in) and, a few, as gzip writes them.
cp "$corpus"/tar_reader/*.tar "$corpus/extraction/"
gzip -9 -c "$corpus/tar_reader/pax.tar" >"$corpus/extraction/pax.tar.gz"
(cd "$tree" && bsdtar -czf "$corpus/extraction/bsdtar.tar.gz" folder/a.txt folder/link)

# gzip framing: members with a name, a comment and extra field, a header checksum, several
# members, and zero padding after them.
gz=$corpus/gzip_decoder
printf 'hello, gzip\n' | gzip -9 -n >"$gz/plain.gz"
cp "$tree/folder/a.txt" "$work/named.txt" && gzip -9 -c "$work/named.txt" >"$gz/named.gz"
cat "$gz/plain.gz" "$gz/plain.gz" >"$gz/two-members.gz"
{ cat "$gz/plain.gz"; head -c 512 /dev/zero; } >"$gz/padded.gz"
# gzip and Python write no comment, extra field or header checksum: zlib's own header writer does.
cat >"$work/header.c" <<'C'
#include <stdio.h>
#include <string.h>
#include <zlib.h>
int main(int argc, char** argv) {
  unsigned char extra[] = {'V', 'u', 2, 0, 'x', 'y'}, out[4096];
  const char* text = "framing framing framing\n";
  gz_header header = {0};
  header.extra = extra, header.extra_len = sizeof extra;
  header.name = (Bytef*)"framing.txt", header.comment = (Bytef*)"a comment", header.hcrc = 1;
  z_stream zs = {0};
  if (deflateInit2(&zs, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) return 1;
  if (deflateSetHeader(&zs, &header) != Z_OK) return 1;
  zs.next_in = (Bytef*)text, zs.avail_in = strlen(text);
  zs.next_out = out, zs.avail_out = sizeof out;
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) return 1;
  fwrite(out, 1, zs.total_out, stdout);
  return deflateEnd(&zs) != Z_OK;
}
C
cc -o "$work/header" "$work/header.c" -lz
"$work/header" >"$gz/fields.gz"

# Property lists, binary and XML, as plistutil and Python's writer write them.
plists=$corpus/property_list
/usr/bin/python3 - "$plists" <<'PY'
import sys, plistlib, datetime
out = sys.argv[1]
value = {
    'CFBundleIdentifier': 'com.vumo.Vumo', 'CFBundleShortVersionString': '3.2.1',
    'LSMinimumSystemVersion': '11.0', 'Count': 42, 'Negative': -7, 'Ratio': 0.5, 'Flag': True,
    'Data': b'\0\1\2', 'When': datetime.datetime(2024, 5, 1, 12, 0, 0),
    'Nested': {'Array': [1, 'two', {'three': [False]}], 'Text': 'caf\u00e9 \u2603'},
}
for name, fmt in (('info.xml', plistlib.FMT_XML), ('info.bplist', plistlib.FMT_BINARY)):
    open(f'{out}/{name}', 'wb').write(plistlib.dumps(value, fmt=fmt))
open(f'{out}/array.bplist', 'wb').write(plistlib.dumps(['a', 'a', 'a', 1 << 40], fmt=plistlib.FMT_BINARY))
PY
plistutil -i "$plists/info.xml" -o "$plists/plistutil.bplist" -f bin
plistutil -i "$plists/info.bplist" -o "$plists/plistutil.xml" -f xml

# Strings tables: the text form in UTF-8 and UTF-16, and the compiled forms.
strings=$corpus/strings_table
cat >"$work/Localizable.strings" <<'TXT'
/* The installer's window title. */
"InstallerTitle" = "Install Vumo";
// A line comment.
"Quoted \"word\"" = "Tab\there, newline\n, \U00e9 and \\";
unquoted_key = 'single quoted';
"LoneKey";
TXT
cp "$work/Localizable.strings" "$strings/utf8.strings"
printf '\xef\xbb\xbf' | cat - "$work/Localizable.strings" >"$strings/utf8-bom.strings"
iconv -f UTF-8 -t UTF-16 "$work/Localizable.strings" >"$strings/utf16-bom.strings"
iconv -f UTF-8 -t UTF-16BE "$work/Localizable.strings" >"$strings/utf16be.strings"
iconv -f UTF-8 -t UTF-16LE "$work/Localizable.strings" >"$strings/utf16le.strings"
printf '{\n  "a" = "b";\n}\n' >"$strings/braced.strings"
/usr/bin/python3 - "$strings" <<'PY'
import sys, plistlib
out = sys.argv[1]
table = {'InstallerTitle': 'Install Vumo', 'Greeting': 'Gr\u00fc\u00df dich'}
open(f'{out}/compiled.xml.strings', 'wb').write(plistlib.dumps(table, fmt=plistlib.FMT_XML))
open(f'{out}/compiled.binary.strings', 'wb').write(plistlib.dumps(table, fmt=plistlib.FMT_BINARY))
PY
du -sh "$corpus"/*
