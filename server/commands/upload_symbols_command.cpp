// wreckyard upload-symbols: debug files and unstripped binaries into the
// symbol store, directly (--data) or through a running server (--url).
#include "commands/commands.h"
#include "commands/server_setup.h"

#include <httplib.h>
#include <json/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iostream>

namespace wreckyard {

namespace {

// With no '/', rfind returns npos, which wraps to 0 when 1 is added, so the whole path is
// returned.
std::string BaseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Draws a 30-column bar on stderr, rewriting it in place with '\r'. For example, done 512 of total
// 1024 fills 15 columns and shows 50%. When done reaches total, the line is blanked with name + 40
// spaces, which covers " [", the bar, "] " and "100%". A total of 0 shows a full bar.
void Progress(bool terminal, const std::string& name, uint64_t done, uint64_t total) {
  if (!terminal) return;
  const uint64_t width = 30;
  uint64_t filled = total ? done * width / total : width;
  std::cerr << "\r" << name << " [" << std::string(filled, '#') << std::string(width - filled, ' ') << "] "
            << done * 100 / (total ? total : 1) << "%" << std::flush;
  if (done == total) std::cerr << "\r" << std::string(name.size() + width + 10, ' ') << "\r" << std::flush;
}

// The size is found by seeking to the end, and then the file is copied in 1 MiB chunks. The last
// read comes up short and sets eof, but its gcount bytes are still written. Success needs both a
// flushed output and a read that stopped at end of file, so a read error part way through counts
// as a failure.
bool CopyFile(const std::string& from, const std::string& to, bool terminal) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  if (!in || !out) return false;
  in.seekg(0, std::ios::end);
  uint64_t total = static_cast<uint64_t>(in.tellg()), done = 0;
  in.seekg(0);
  std::vector<char> buffer(1 << 20);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    out.write(buffer.data(), in.gcount());
    done += static_cast<uint64_t>(in.gcount());
    Progress(terminal, BaseName(from), done, total);
  }
  return static_cast<bool>(out.flush()) && in.eof();
}

// Each file is copied into the symbol store's incoming path and then added. A refused file is
// reported and counted, but the remaining files are still processed. Reports waiting on every
// stored build id are collected and then reprocessed in this same process. The exit code reflects
// only refused files, not reports that failed to reprocess.
int UploadToDirectory(const std::string& dir, const std::string& database, const std::vector<std::string>& files,
                      bool terminal) {
  ServerSetup setup;
  if (int code = PrepareServer(dir, database, &setup)) return code;
  int failed = 0;
  std::vector<std::string> waiting;
  for (const std::string& file : files) {
    std::string incoming = setup.symbols->IncomingPath(), error;
    StoredSymbols stored;
    SymbolStore::AddResult result = SymbolStore::AddResult::Refused;
    if (!CopyFile(file, incoming, terminal)) {
      // Removes a partial copy so it does not stay in the incoming area.
      unlink(incoming.c_str());
      error = "cannot read it";
    } else {
      result = setup.symbols->Add(incoming, BaseName(file), &stored, &error);
    }
    if (result == SymbolStore::AddResult::Refused) {
      std::cerr << "wreckyard: " << file << ": " << error << "\n";
      ++failed;
      continue;
    }
    std::cout << file << ": " << stored.module_name << " " << stored.build_id << " " << stored.kind
              << (result == SymbolStore::AddResult::Added ? " stored" : " already stored") << std::endl;
    for (const std::string& id : setup.symbols->ReportsWaitingOn(stored.build_id)) waiting.push_back(id);
  }
  // Two uploaded files can unblock the same report, so the ids are sorted and deduplicated, and
  // each report is processed only once.
  std::sort(waiting.begin(), waiting.end());
  waiting.erase(std::unique(waiting.begin(), waiting.end()), waiting.end());
  size_t renamed = 0;
  for (const std::string& id : waiting) {
    std::string reason;
    // Only successes are counted; the reason for a failure is discarded.
    if (ProcessReport(*setup.store, setup.processor, id, &reason)) ++renamed;
  }
  if (!waiting.empty()) std::cout << "reprocessed " << renamed << " of " << waiting.size() << " waiting report(s)" << std::endl;
  return failed ? kExitFailed : 0;
}

int UploadToServer(const std::string& url, const std::string& token, const std::vector<std::string>& files,
                   bool terminal) {
  httplib::Client client(url);
  // Symbol files can run to gigabytes, so the timeouts are much longer than the server's 10
  // seconds.
  client.set_read_timeout(600, 0);
  client.set_write_timeout(600, 0);
  int failed = 0;
  for (const std::string& file : files) {
    auto in = std::make_shared<std::ifstream>(file, std::ios::binary);
    struct stat info {};
    // The size comes from stat because the content provider needs the Content-Length before it
    // sends any bytes.
    if (!*in || stat(file.c_str(), &info) != 0) {
      std::cerr << "wreckyard: " << file << ": cannot read it\n";
      ++failed;
      continue;
    }
    auto size = static_cast<size_t>(info.st_size);
    std::string name = BaseName(file);
    httplib::Headers headers = {{"Authorization", "Bearer " + token}};
    auto result = client.Post(
        ("/api/symbols?name=" + httplib::detail::encode_query_param(name)).c_str(), headers, size,
        [in, size, name, terminal](size_t offset, size_t length, httplib::DataSink& sink) {
          std::vector<char> buffer(std::min<size_t>(length, 1 << 20));
          in->seekg(static_cast<std::streamoff>(offset));
          in->read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
          auto got = static_cast<size_t>(in->gcount());
          Progress(terminal, name, offset + got, size);
          return got > 0 && sink.write(buffer.data(), got);
        },
        "application/octet-stream");
    if (!result) {
      std::cerr << "wreckyard: " << file << ": " << httplib::to_string(result.error()) << "\n";
      ++failed;
      continue;
    }
    Json::Value answer;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    const std::string& body = result->body;
    // A parse failure is not checked: the answer stays null, so on success its fields print empty,
    // and on an error status the raw body is printed instead.
    reader->parse(body.data(), body.data() + body.size(), &answer, nullptr);
    // 201 means the file was newly stored and 200 means it was already present; both count as
    // success.
    if (result->status != 200 && result->status != 201) {
      std::cerr << "wreckyard: " << file << ": " << result->status << " "
                << (answer["error"].isString() ? answer["error"].asString() : body) << "\n";
      ++failed;
      continue;
    }
    std::cout << file << ": " << answer["module"].asString() << " " << answer["build_id"].asString() << " "
              << answer["kind"].asString() << (result->status == 201 ? " stored" : " already stored") << ", "
              << answer["reprocessing"].asUInt64() << " report(s) reprocessing" << std::endl;
  }
  return failed ? kExitFailed : 0;
}

}  // namespace

// Exactly one of --data and --url must be given, and --url also needs --token. Progress is drawn
// only when stderr is a terminal, because that is where it is written.
int RunUploadSymbols(const CommandLine& line) {
  if (line.positional.empty()) return UsageError("upload-symbols: name at least one FILE");
  bool to_server = line.values.count("url") > 0;
  if (to_server == (line.values.count("data") > 0))
    return UsageError("upload-symbols: give either --data DIR or --url URL --token TOKEN");
  if (to_server && line.Value("token").empty()) return UsageError("upload-symbols: --url needs --token TOKEN");
  bool terminal = isatty(2);
  if (to_server) return UploadToServer(line.Value("url"), line.Value("token"), line.positional, terminal);
  std::string dir = DataDir(line, false);
  if (dir.empty()) return kExitUsage;
  return UploadToDirectory(dir, line.Value("database"), line.positional, terminal);
}

}  // namespace wreckyard
