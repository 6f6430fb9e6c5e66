#include "ai/transcription.h"

#include <nlohmann/json.hpp>

#include "ai/http.h"

namespace ai {
namespace {

// A transcript of an hour of speech is well under this.
constexpr std::size_t kMaxAnswerBytes = 8 << 20;

size_t readFile(char* buffer, size_t size, size_t n, void* user) {
  auto* file = static_cast<std::FILE*>(user);
  size_t got = std::fread(buffer, 1, size * n, file);
  if (got == 0 && std::ferror(file)) return CURL_READFUNC_ABORT;
  return got;
}

// RAII for the multipart body.
struct Mime {
  explicit Mime(CURL* easy) : mime(curl_mime_init(easy)) {}
  ~Mime() { curl_mime_free(mime); }
  curl_mime* mime;
};

}  // namespace

base::Result<std::string> CreateTranscription(const Client& client, std::FILE* file,
                                              const std::string& fileName,
                                              const std::string& model,
                                              const std::string& prompt) {
  internal::Request req(client, "/audio/transcriptions");
  long start = std::ftell(file);
  if (start < 0 || std::fseek(file, 0, SEEK_END) != 0) {
    return base::Error::New("cannot determine the size of the audio file");
  }
  long end = std::ftell(file);
  std::fseek(file, start, SEEK_SET);

  Mime form(req.handle());
  curl_mimepart* part = curl_mime_addpart(form.mime);
  curl_mime_name(part, "file");
  curl_mime_filename(part, fileName.c_str());
  curl_mime_type(part, "application/octet-stream");
  curl_mime_data_cb(part, static_cast<curl_off_t>(end - start), readFile, nullptr, nullptr, file);
  part = curl_mime_addpart(form.mime);
  curl_mime_name(part, "model");
  curl_mime_data(part, model.c_str(), CURL_ZERO_TERMINATED);
  if (!prompt.empty()) {
    part = curl_mime_addpart(form.mime);
    curl_mime_name(part, "prompt");
    curl_mime_data(part, prompt.data(), prompt.size());
  }

  std::string body;
  curl_easy_setopt(req.handle(), CURLOPT_MIMEPOST, form.mime);
  req.AddHeader("Accept: application/json");
  req.LimitTime(kTranscriptionTimeout);
  CURLcode rc = req.Perform(body, kMaxAnswerBytes);
  if (rc != CURLE_OK) return req.TransportError("Post", rc);
  long status = 0;
  curl_easy_getinfo(req.handle(), CURLINFO_RESPONSE_CODE, &status);
  if (internal::IsFailureStatus(status)) return req.StatusError("Post", status, body);
  try {
    nlohmann::json parsed = nlohmann::json::parse(body);
    auto text = parsed.find("text");
    if (!parsed.is_object() || text == parsed.end() || !text->is_string()) {
      return base::Error::New("the transcription answer holds no \"text\"");
    }
    return text->get<std::string>();
  } catch (const nlohmann::json::exception& e) {
    return base::Error::New(e.what());
  }
}

}  // namespace ai
