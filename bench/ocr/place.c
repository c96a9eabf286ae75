// place OUT WIDTH HEIGHT [PIECE X Y]...: writes an RGB PNG of WIDTH x HEIGHT white pixels with
// each PIECE (a PNG) at X, Y, cut at the page's edges. Built and run by make-images.sh.
#include <stdlib.h>
#include <string.h>

#include <png.h>

int main(int argc, char** argv) {
  if (argc < 4 || (argc - 4) % 3) return 1;
  png_image page;
  memset(&page, 0, sizeof page);
  page.version = PNG_IMAGE_VERSION;
  page.width = atoi(argv[2]);
  page.height = atoi(argv[3]);
  page.format = PNG_FORMAT_RGB;
  unsigned char* pixels = malloc(PNG_IMAGE_SIZE(page));
  if (!pixels) return 1;
  memset(pixels, 255, PNG_IMAGE_SIZE(page));
  for (int i = 4; i < argc; i += 3) {
    png_image piece;
    memset(&piece, 0, sizeof piece);
    piece.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&piece, argv[i])) return 1;
    piece.format = PNG_FORMAT_RGB;
    unsigned char* rows = malloc(PNG_IMAGE_SIZE(piece));
    const png_color white = {255, 255, 255};
    if (!rows || !png_image_finish_read(&piece, &white, rows, 0, NULL)) return 1;
    const unsigned left = atoi(argv[i + 1]), top = atoi(argv[i + 2]);
    for (unsigned y = 0; y < piece.height && top + y < page.height; ++y) {
      for (unsigned x = 0; x < piece.width && left + x < page.width; ++x) {
        memcpy(pixels + 3 * ((size_t)(top + y) * page.width + left + x),
               rows + 3 * ((size_t)y * piece.width + x), 3);
      }
    }
    free(rows);
  }
  return !png_image_write_to_file(&page, argv[1], 0, pixels, 0, NULL);
}
