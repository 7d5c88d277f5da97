// The reader of a page's request body under any body: any size about the bound, arriving in
// pieces of any size, with a read that fails anywhere. What is read is the whole body when
// it fits and every read succeeded, else nothing; never more than one byte past the bound
// is asked of the stream.
#include <gio/gio.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/webkit/engine/shared/request_body.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// A stream of `body` that answers each read with at most the next piece's size, and fails
// the read at `failAt` reads (0: never). Counts the bytes it was asked for past the body
// already read.
struct Script {
  std::string body;
  std::vector<std::size_t> pieces;
  std::size_t failAt = 0;
  std::size_t at = 0;
  std::size_t reads = 0;
};

struct PieceStream {
  GInputStream parent;
  Script* script;
};
struct PieceStreamClass {
  GInputStreamClass parent;
};

GType piece_stream_get_type();
G_DEFINE_TYPE(PieceStream, piece_stream, G_TYPE_INPUT_STREAM)

gssize readPiece(GInputStream* stream, void* buffer, gsize count, GCancellable*, GError** error) {
  Script& s = *reinterpret_cast<PieceStream*>(stream)->script;
  ++s.reads;
  if (s.failAt && s.reads == s.failAt) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, "failed");
    return -1;
  }
  std::size_t n = std::min<std::size_t>(count, s.body.size() - s.at);
  if (!s.pieces.empty()) n = std::min(n, s.pieces[s.reads % s.pieces.size()]);
  std::copy(s.body.begin() + static_cast<std::ptrdiff_t>(s.at), s.body.begin() + static_cast<std::ptrdiff_t>(s.at + n),
            static_cast<char*>(buffer));
  s.at += n;
  return static_cast<gssize>(n);
}

void piece_stream_class_init(PieceStreamClass* klass) { G_INPUT_STREAM_CLASS(klass)->read_fn = readPiece; }
void piece_stream_init(PieceStream*) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  Script s;
  // The bound, small so that bodies about it are cheap: 0 to 4095 bytes.
  const std::size_t bound = (static_cast<std::size_t>(data[0]) << 4 | data[1] >> 4) & 0xfff;
  s.failAt = data[1] & 0xf;
  const std::size_t length = static_cast<std::size_t>(data[2]) << 5 | data[3];
  for (std::size_t i = 4; i < size && i < 36; ++i) s.pieces.push_back(data[i] % 64 ? data[i] % 64 : 1);
  s.body.resize(length);
  for (std::size_t i = 0; i < length; ++i) s.body[i] = static_cast<char>(i * 31 + 7);
  auto* stream = static_cast<PieceStream*>(g_object_new(piece_stream_get_type(), nullptr));
  stream->script = &s;
  std::vector<unsigned char> out{1, 2, 3};
  const wv_engine::BodyRead read = wv_engine::readRequestBody(G_INPUT_STREAM(stream), bound, out);
  // Never asked for more than one byte past the bound.
  check(s.at <= bound + 1);
  // The reader stops at the first failed read: the failure, else the body by its size.
  const bool failed = s.failAt && s.reads >= s.failAt;
  if (read == wv_engine::BodyRead::Whole) {
    check(!failed && length <= bound && std::string(out.begin(), out.end()) == s.body);
  } else {
    check(out.empty());
    check(read == wv_engine::BodyRead::Failed ? failed : !failed && length > bound);
  }
  g_object_unref(stream);
  return 0;
}
