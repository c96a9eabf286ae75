// The HEVC decoder that libheif is given for HEIF images: libde265 on the calling thread. The
// decoder libheif brings starts a thread of libde265's own for every item it decodes, and
// when that thread cannot be had, libde265 waits for it for ever.
#include <libde265/de265.h>
#include <libheif/heif_plugin.h>

#include <cstring>
#include <new>

#include "image_decode_parts.h"

namespace vumo::platform::tesseract_recognizer {
namespace {

heif_error failure(const char* message) {
  return {heif_error_Decoder_plugin_error, heif_suberror_Unspecified, message};
}

const heif_error kSuccess = {heif_error_Ok, heif_suberror_Unspecified, "Success"};

const char* pluginName() { return "libde265 on the calling thread"; }

int supports(heif_compression_format format) { return format == heif_compression_HEVC ? 200 : 0; }

heif_error newDecoder(void** decoder) {
  de265_decoder_context* context = de265_new_decoder();
  if (!context) return failure("Cannot start the HEVC decoder");
  // Pictures with damage are dropped, not handed on half-decoded.
  de265_set_parameter_bool(context, DE265_DECODER_PARAM_SUPPRESS_FAULTY_PICTURES, 1);
  *decoder = context;
  return kSuccess;
}

void freeDecoder(void* decoder) {
  de265_free_decoder(static_cast<de265_decoder_context*>(decoder));
}

// libheif hands over the configuration's units and the item's, each after a 4-byte length.
heif_error pushData(void* decoder, const void* data, size_t size) {
  auto* context = static_cast<de265_decoder_context*>(decoder);
  const auto* bytes = static_cast<const uint8_t*>(data);
  for (size_t at = 0; at < size;) {
    if (size - at < 4) return failure("An HEVC unit's length is cut short");
    const size_t length = bigEndian32(bytes + at);
    at += 4;
    if (length > size - at) return failure("An HEVC unit runs past the data");
    if (de265_push_NAL(context, bytes + at, static_cast<int>(length), 0, nullptr) != DE265_OK) {
      return failure("The HEVC decoder refused a unit");
    }
    at += length;
  }
  return kSuccess;
}

// The first picture, its planes copied into an image of libheif's.
heif_error copyPicture(const de265_image* picture, heif_image** out) {
  const de265_chroma chroma = de265_get_chroma_format(picture);
  const heif_chroma kChroma[] = {heif_chroma_monochrome, heif_chroma_420, heif_chroma_422,
                                 heif_chroma_444};
  if (chroma < de265_chroma_mono || chroma > de265_chroma_444) {
    return failure("The HEVC picture has no known sampling");
  }
  const bool grey = chroma == de265_chroma_mono;
  heif_image* image = nullptr;
  heif_error error = heif_image_create(
      de265_get_image_width(picture, 0), de265_get_image_height(picture, 0),
      grey ? heif_colorspace_monochrome : heif_colorspace_YCbCr, kChroma[chroma], &image);
  if (error.code) return error;
  const heif_channel kChannels[] = {heif_channel_Y, heif_channel_Cb, heif_channel_Cr};
  for (int c = 0; c < (grey ? 1 : 3); ++c) {
    const int width = de265_get_image_width(picture, c);
    const int height = de265_get_image_height(picture, c);
    const int bits = de265_get_bits_per_pixel(picture, c);
    int inStride = 0, outStride = 0;
    const uint8_t* in = de265_get_image_plane(picture, c, &inStride);
    error = heif_image_add_plane(image, kChannels[c], width, height, bits);
    uint8_t* plane = error.code ? nullptr : heif_image_get_plane(image, kChannels[c], &outStride);
    if (!in || !plane || width <= 0 || height <= 0 || bits <= 0 || bits > 16) {
      heif_image_release(image);
      return error.code ? error : failure("The HEVC picture's planes are missing");
    }
    const size_t rowBytes = static_cast<size_t>(width) * (bits > 8 ? 2 : 1);
    for (int y = 0; y < height; ++y) {
      std::memcpy(plane + static_cast<size_t>(y) * outStride,
                  in + static_cast<size_t>(y) * inStride, rowBytes);
    }
  }
  *out = image;
  return kSuccess;
}

heif_error decodeImage(void* decoder, heif_image** out) {
  auto* context = static_cast<de265_decoder_context*>(decoder);
  if (de265_flush_data(context) != DE265_OK) return failure("The HEVC data could not be ended");
  // Decoding stops at the first picture: a still image holds one.
  for (int more = 1; more;) {
    more = 0;
    const de265_error status = de265_decode(context, &more);
    if (const de265_image* picture = de265_get_next_picture(context)) {
      const heif_error copied = copyPicture(picture, out);
      de265_release_next_picture(context);
      return copied;
    }
    if (status != DE265_OK) break;
  }
  return failure("The HEVC data held no picture");
}

void strict(void*, int) {}

const heif_decoder_plugin kPlugin = {
    3,           pluginName, nullptr,     nullptr, supports,       newDecoder,
    freeDecoder, pushData,   decodeImage, strict,  kHevcDecoderId,
};

}  // namespace

const heif_decoder_plugin& hevcDecoderPlugin() { return kPlugin; }

}  // namespace vumo::platform::tesseract_recognizer
