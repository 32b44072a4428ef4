// Uploads to the fake platform: octet-stream POSTs, whole or in chunks at an offset, written
// into files under its folder and kept by key (path, and the "path" parameter when there is one).

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "fakeplatform/platform_impl.h"

namespace tarnix::fake {
namespace {

// Writes a request body into an upload file at a given offset, in large pieces.
class FileWriter {
 public:
  // The file is opened without O_TRUNC, so a chunk at a later offset keeps the bytes already
  // there. If open fails, fd_ stays -1, the first pwrite fails and the writer reports failure.
  FileWriter(const std::string& path, std::uint64_t offset) : offset_(offset) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    buffer_.reserve(kWriteBuffer);
  }
  ~FileWriter() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // Data collects in the buffer and is written once it reaches kWriteBuffer, which cuts the number
  // of system calls when many small pieces arrive.
  void write(const char* data, std::size_t length) {
    buffer_.append(data, length);
    if (buffer_.size() >= kWriteBuffer) flush();
  }
  bool finish() {
    flush();
    return ok_;
  }

 private:
  // pwrite writes at an absolute offset, so no seek is needed, and the loop continues after short
  // writes. After a failure ok_ stays false, so every later flush writes nothing.
  void flush() {
    std::size_t done = 0;
    while (ok_ && done < buffer_.size()) {
      const ssize_t n = ::pwrite(fd_, buffer_.data() + done, buffer_.size() - done,
                                 static_cast<off_t>(offset_ + done));
      if (n <= 0) {
        ok_ = false;
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    offset_ += buffer_.size();
    buffer_.clear();
  }

  int fd_ = -1;
  bool ok_ = true;
  std::uint64_t offset_;
  std::string buffer_;
};

}  // namespace

// An upload is a POST whose Content-Type starts with application/octet-stream, and its key
// includes the "path" parameter. The offset must be consumed whole by stoull: "12x" uses 2 of 3
// characters and so is bad. A new key gets the next numbered file under uploads/.
UploadChunk FakePlatform::Impl::openUpload(const Request& request) {
  UploadChunk chunk;
  chunk.isUpload = request.method == "POST" &&
                   request.header("Content-Type").rfind("application/octet-stream", 0) == 0;
  if (!chunk.isUpload) return chunk;
  chunk.key = uploadKey(request.path, request.param("path"));
  if (request.hasParam("offset")) {
    try {
      std::size_t used = 0;
      chunk.offset = std::stoull(request.param("offset"), &used);
      chunk.badOffset = used != request.param("offset").size();
    } catch (const std::exception&) {
      chunk.badOffset = true;
    }
  }
  std::lock_guard<std::mutex> lock(mutex);
  auto it = uploads.find(chunk.key);
  if (it == uploads.end()) {
    Upload upload;
    upload.key = chunk.key;
    upload.file = options.folder + "/uploads/" + std::to_string(++uploadCounter) + ".bin";
    it = uploads.emplace(chunk.key, upload).first;
  }
  chunk.file = it->second.file;
  // An offset past the bytes received so far would leave a gap and is refused. A lower offset
  // rewrites earlier bytes: with 100 received, offsets 0 to 100 pass and 101 fails.
  if (!chunk.badOffset && chunk.offset > it->second.received) chunk.badOffset = true;
  return chunk;
}

void FakePlatform::Impl::readBody(Request& request, UploadChunk& chunk, const httplib::ContentReader& reader) {
  std::unique_ptr<FileWriter> writer;
  if (chunk.isUpload && !chunk.badOffset) writer = std::make_unique<FileWriter>(chunk.file, chunk.offset);
  // An upload keeps only recordBodyLimit bytes in memory, since its file holds the rest. Other
  // bodies keep up to kMaxInMemoryBody. bodySize counts every byte either way.
  const std::size_t keep = chunk.isUpload ? options.recordBodyLimit : kMaxInMemoryBody;
  reader([&](const char* data, std::size_t length) {
    if (request.body.size() < keep) {
      request.body.append(data, std::min(length, keep - request.body.size()));
    }
    request.bodySize += length;
    if (writer) writer->write(data, length);
    return true;
  });
  // A failed write marks the chunk as a bad offset, so with no route it is answered as one.
  if (writer && !writer->finish()) chunk.badOffset = true;
}

// operator[] inserts an empty Upload when the key is unknown.
Upload FakePlatform::Impl::uploadState(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex);
  return uploads[key];
}

// received is set rather than added: offset 100 with 50 bytes gives 150, whatever came before. A
// POST without an offset is whole and is its own last chunk; otherwise final=1 marks the last
// chunk. An unparsable size becomes the largest uint64, so it cannot equal received. The file is
// truncated to received, which cuts off bytes left from a longer earlier write.
void FakePlatform::Impl::settleUpload(const Request& request, const UploadChunk& chunk) {
  std::lock_guard<std::mutex> lock(mutex);
  Upload& state = uploads[chunk.key];
  state.received = chunk.offset + request.bodySize;
  state.chunks += 1;
  const bool whole = !request.hasParam("offset");
  const bool last = whole || request.param("final") == "1";
  // complete is reset on every chunk, so a chunk that arrives after the last one makes the upload
  // incomplete until another final chunk.
  state.complete = false;
  if (last) {
    std::uint64_t size = state.received;
    if (!whole) {
      try {
        size = std::stoull(request.param("size"));
      } catch (const std::exception&) {
        size = ~std::uint64_t(0);
      }
    }
    state.declaredSize = size;
    state.complete = size == state.received;
    if (::truncate(state.file.c_str(), static_cast<off_t>(state.received)) != 0) {
      state.complete = false;
    }
  }
}

// Path "/u" with relative path "a.txt" gives the key "/u?path=a.txt".
std::string FakePlatform::uploadKey(const std::string& path, const std::string& relativePath) {
  return relativePath.empty() ? path : path + "?path=" + relativePath;
}

std::optional<Upload> FakePlatform::upload(const std::string& key) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  auto it = impl_->uploads.find(key);
  if (it == impl_->uploads.end()) return std::nullopt;
  return it->second;
}

// The file can hold more bytes than received, for example after a rewrite at a lower offset before
// the final chunk, so the result is cut back to received.
std::string FakePlatform::uploadedBytes(const std::string& key) const {
  const std::optional<Upload> state = upload(key);
  if (!state) return {};
  std::ifstream in(state->file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() > state->received) bytes.resize(static_cast<std::size_t>(state->received));
  return bytes;
}

}  // namespace tarnix::fake
