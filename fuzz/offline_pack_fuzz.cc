// Importing an offline driver pack (a zip archive the user uploads). Even
// first byte: the rest is the archive's bytes as they come. Odd: the rest is
// NUL-separated entry names and contents, made into a well-formed archive
// with a manifest listing every entry under its true digest. Checks: nothing
// is ever written outside the agent home; every file written there is a
// listed entry under agent/, libs/ or drivers/ with its exact content, and
// the import counts them.

#include <openssl/evp.h>
#include <stdlib.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "agent/pack.h"
#include "agent/provision.h"
#include "check.h"
#include "core/json.h"
#include "core/strings.h"

namespace {

namespace fs = std::filesystem;
using namespace kelvra;

struct Place {
  std::string root;  // everything the import may touch lies under here
  std::string pack;  // the archive
  std::string home;  // the agent home, two levels down, so that a climb out shows
  ~Place() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

const Place& place() {
  static const Place p = [] {
    std::string tmpl = (fs::temp_directory_path() / "kelvra-fuzz-pack-XXXXXX").string();
    const char* root = mkdtemp(tmpl.data());
    FUZZ_CHECK(root != nullptr, "mkdtemp failed");
    Place out{root, std::string(root) + "/a/pack.zip", std::string(root) + "/a/b/home"};
    fs::create_directories(std::string(root) + "/a/b");
    return out;
  }();
  return p;
}

std::string sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return HexLower(std::string_view(reinterpret_cast<const char*>(md), n));
}

void writeFile(const std::string& path, std::string_view data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::string readFile(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Builds the archive: every entry, and the manifest listing each under its
// digest. False when libzip refuses a name.
bool buildPack(const std::vector<std::pair<std::string, std::string>>& entries) {
  int err = 0;
  zip_t* z = zip_open(place().pack.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (z == nullptr) return false;
  Value files(Value::Array{});
  for (const auto& [name, content] : entries) {
    Value f(Value::Object{});
    f.set("path", Value(StartsWith(name, "pack/") ? name.substr(5) : name));
    f.set("sha256", Value(sha256Hex(content)));
    files.as_array().push_back(std::move(f));
  }
  Value manifest(Value::Object{});
  manifest.set("files", std::move(files));
  std::string manifest_text;
  json::Writer(&manifest_text).Write(manifest);
  std::vector<std::pair<std::string, std::string>> all = entries;
  all.emplace_back("pack/manifest.json", manifest_text);
  for (const auto& [name, content] : all) {
    zip_source_t* src = zip_source_buffer(z, content.data(), content.size(), 0);
    if (src == nullptr || zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8) < 0) {
      if (src != nullptr) zip_source_free(src);
      zip_discard(z);
      return false;
    }
  }
  return zip_close(z) == 0;
}

// Every regular file under the root but the archive, by path below the root.
std::map<std::string, std::string> filesUnderRoot() {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(place().root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file() || it->path() == place().pack) continue;
    out[it->path().string()] = readFile(it->path());
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Place& p = place();
  std::string_view input = fuzz::Text(data + 1, size - 1);
  // Entry names made plain ("pack/agent/./x" is "pack/agent/x") -> contents.
  std::multimap<std::string, std::string> listed;
  if (data[0] % 2 == 0) {
    writeFile(p.pack, input);
    // Every entry read as the import reads one.
    if (auto zip = agent::ZipArchive::Open(p.pack); zip.ok()) {
      for (size_t i = 0; i < zip.value()->names().size(); ++i) (void)zip.value()->read(static_cast<int64_t>(i), 1 << 20);
    }
  } else {
    std::vector<std::string> parts = Split(input, std::string_view("\0", 1));
    std::vector<std::pair<std::string, std::string>> entries;
    for (size_t i = 0; i + 1 < parts.size(); i += 2) {
      if (parts[i].empty() || parts[i] == "pack/manifest.json") continue;
      entries.emplace_back(parts[i], parts[i + 1]);
      listed.emplace(fs::path(parts[i]).lexically_normal().string(), parts[i + 1]);
    }
    if (!buildPack(entries)) return 0;
  }

  agent::ProvisionSettings settings = agent::DefaultProvisionSettings({{"KELVRA_HOME", p.home}}, p.root);
  const std::vector<agent::AgentSpec> registry = agent::DefaultRegistry();
  agent::Provisioner prov(settings, &registry, nullptr);
  auto written = prov.ImportOfflinePack(p.pack);

  std::map<std::string, std::string> found = filesUnderRoot();
  for (const auto& [path, content] : found) {
    FUZZ_CHECK(StartsWith(path, p.home + "/"), "written outside the agent home: %s", path.c_str());
    const std::string rel = path.substr(p.home.size() + 1);
    FUZZ_CHECK(StartsWith(rel, "agent/") || StartsWith(rel, "libs/") || StartsWith(rel, "drivers/"),
               "written outside agent/, libs/ and drivers/: %s", rel.c_str());
    if (data[0] % 2 == 1) {
      auto [from, to] = listed.equal_range("pack/" + rel);
      FUZZ_CHECK(from != to, "written without an entry: %s", rel.c_str());
      bool same = false;
      for (auto it = from; it != to; ++it) same = same || it->second == content;
      FUZZ_CHECK(same, "written with other content: %s", rel.c_str());
    }
  }
  if (written.ok()) {
    FUZZ_CHECK(static_cast<size_t>(written.value()) >= found.size(), "%d written, %zu files", written.value(),
               found.size());
  }
  std::error_code ec;
  fs::remove_all(p.home, ec);
  return 0;
}
