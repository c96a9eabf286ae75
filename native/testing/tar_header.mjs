// A ustar header block for archives that tests and benchmarks build in memory; `gnu` writes the
// GNU magic instead.
export function tarHeader(name, { type = '0', size = 0, mode = 0o644, link = '', gnu = false } = {}) {
  const block = Buffer.alloc(512);
  block.write(name, 0, 100);
  const octal = (value, offset, length) =>
    block.write(value.toString(8).padStart(length - 1, '0'), offset, length - 1);
  octal(mode, 100, 8);
  octal(0, 108, 8);
  octal(0, 116, 8);
  octal(size, 124, 12);
  octal(1700000000, 136, 12);
  block.write(type, 156, 1);
  block.write(link, 157, 100);
  block.write(gnu ? 'ustar  \u0000' : 'ustar\u000000', 257, 8, 'latin1');
  return setChecksum(block);
}

// Writes the header's checksum, the sum of its bytes (as signed bytes, as old writers summed
// them, with `signed`) with the checksum field counted as blanks.
export function setChecksum(block, { signed = false } = {}) {
  block.fill(' ', 148, 156);
  let sum = 0;
  for (const byte of block) sum += signed && byte > 127 ? byte - 256 : byte;
  block.write((sum & 0o777777).toString(8).padStart(6, '0') + '\u0000', 148, 7, 'latin1');
  return block;
}
