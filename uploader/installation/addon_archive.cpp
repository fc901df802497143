// The addon package as a read-only file tree over its zip archive. Every
// entry is checked when the archive is opened, before anything is written:
// the tree copied out of it may not leave the target folder.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <map>
#include <optional>
#include <unistd.h>
#include <sys/stat.h>
#include <zip.h>

#include "installation/addon.h"
#include "installation/dir.h"
#include "installation/extract.h"
#include "common/files.h"

namespace vellik {

const ErrorTag errUnexpectedEntry{"unexpected archive entry"};

namespace {

Error unexpectedEntry(const std::string& name) {
    Error err = makeError(errUnexpectedEntry);
    err.message = "unexpected archive entry " + quote(name);
    return err;
}

Error zipError(zip_error_t* error) {
    std::string text = zip_error_strerror(error);
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    Error err = makeError("zip archive: " + text);
    err.code = zip_error_code_system(error) != 0 && zip_error_system_type(error) == ZIP_ET_SYS
                   ? zip_error_code_system(error)
                   : 0;
    return err;
}

}  // namespace

// One file or folder of the tree. Nodes live in one flat list so that a
// deeply nested archive needs no deep recursion to build, walk or free.
struct Node {
    bool folder = true;
    zip_uint64_t index = 0;     // a file's entry
    zip_uint64_t size = 0;      // a file's declared size
    mode_t mode = 0644;         // a file's permission bits
    std::string name;           // the slash-separated name; "" for the root
    std::map<std::string, size_t> children;   // by name, so walks go in lexical order
};

struct AddonArchive::Zip {
    zip_t* zip = nullptr;
    std::vector<Node> nodes{Node{}};   // nodes[0] is the root

    ~Zip() {
        if (zip != nullptr) zip_discard(zip);
    }

    // The node for a slash-separated name, or none.
    const Node* find(std::string_view name) const {
        size_t at = 0;
        size_t start = 0;
        while (start <= name.size()) {
            size_t slash = name.find('/', start);
            std::string part(name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
            start = slash == std::string_view::npos ? name.size() + 1 : slash + 1;
            if (part.empty() || part == ".") continue;
            auto child = nodes[at].children.find(part);
            if (child == nodes[at].children.end()) return nullptr;
            at = child->second;
        }
        return &nodes[at];
    }

    // Adds one entry; its name is split into checked elements.
    Status add(const std::string& raw, bool folder, zip_uint64_t index, zip_uint64_t size, mode_t mode) {
        // The rule of every archive this program unpacks: nothing absolute, nothing leading out.
        if (!localName(raw)) return unexpectedEntry(raw);
        std::string clean = cleanPath(raw);
        std::vector<std::string> parts;
        size_t start = 0;
        while (start <= clean.size()) {
            size_t slash = clean.find('/', start);
            std::string part = clean.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
            start = slash == std::string::npos ? clean.size() + 1 : slash + 1;
            if (!part.empty() && part != ".") parts.push_back(std::move(part));
        }
        if (parts.empty()) {
            if (folder) return {};   // the root itself
            return unexpectedEntry(raw);
        }
        size_t at = 0;
        for (size_t i = 0; i < parts.size(); i++) {
            bool last = i + 1 == parts.size();
            auto found = nodes[at].children.find(parts[i]);
            if (found != nodes[at].children.end()) {
                const Node& existing = nodes[found->second];
                // A folder named twice is fine; a file twice, or a file where
                // a folder stands, is not.
                if (!existing.folder || (last && !folder)) return unexpectedEntry(raw);
                at = found->second;
                continue;
            }
            Node node;
            node.name = nodes[at].name.empty() ? parts[i] : nodes[at].name + "/" + parts[i];
            if (last && !folder) {
                node.folder = false;
                node.index = index;
                node.size = size;
                node.mode = mode;
            }
            nodes.push_back(std::move(node));
            nodes[at].children.emplace(parts[i], nodes.size() - 1);
            at = nodes.size() - 1;
        }
        return {};
    }

};

// One file of the archive opened for reading; never yields more than the
// entry declares, and a shorter content is an error at its end.
class EntryReader {
public:
    EntryReader(zip_t* zip, const Node& node) : node_(node), file_(zip_fopen_index(zip, node.index, 0)) {
        if (file_ == nullptr) error_ = zipError(zip_get_error(zip));
    }
    ~EntryReader() {
        if (file_ != nullptr) zip_fclose(file_);
    }
    EntryReader(const EntryReader&) = delete;
    EntryReader& operator=(const EntryReader&) = delete;

    const std::optional<Error>& error() const { return error_; }

    Result<size_t> operator()(char* buffer, size_t size) {
        zip_int64_t n = zip_fread(file_, buffer, size);
        if (n < 0) return zipError(zip_file_get_error(file_));
        total_ += static_cast<zip_uint64_t>(n);
        if (total_ > node_.size || (n == 0 && total_ != node_.size)) return unexpectedEntry(node_.name);
        return static_cast<size_t>(n);
    }

private:
    const Node& node_;
    zip_file_t* file_;
    zip_uint64_t total_ = 0;
    std::optional<Error> error_;
};

Result<AddonArchive> openArchive(int fd, std::uint64_t size) {
    int own = ::dup(fd);
    if (own < 0) return systemError("dup", errno);
    FILE* stream = ::fdopen(own, "rb");
    if (stream == nullptr) {
        int code = errno;
        ::close(own);
        return systemError("fdopen", code);
    }
    zip_error_t error;
    zip_error_init(&error);
    // The archive is read from the first size bytes only: the bytes whose digest was checked.
    zip_source_t* source = zip_source_filep_create(stream, 0, static_cast<zip_int64_t>(size), &error);
    if (source == nullptr) {
        std::fclose(stream);
        Error err = zipError(&error);
        zip_error_fini(&error);
        return err;
    }
    auto archive = std::make_shared<AddonArchive::Zip>();
    archive->zip = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
    if (archive->zip == nullptr) {
        zip_source_free(source);
        Error err = zipError(&error);
        zip_error_fini(&error);
        return err;
    }
    zip_error_fini(&error);

    zip_int64_t count = zip_get_num_entries(archive->zip, 0);
    zip_uint64_t total = 0;
    for (zip_int64_t i = 0; i < count; i++) {
        auto index = static_cast<zip_uint64_t>(i);
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(archive->zip, index, 0, &st) != 0) return zipError(zip_get_error(archive->zip));
        std::string name = st.name != nullptr ? st.name : "";
        bool folder = !name.empty() && name.back() == '/';
        mode_t mode = 0644;
        if (mode_t unix = entryMode(archive->zip, index); unix != 0) {
            switch (unix & S_IFMT) {
                case S_IFDIR: folder = true; break;
                case S_IFREG: break;
                case 0: break;
                default: return unexpectedEntry(name);   // links, devices, pipes, sockets
            }
            mode = unix & 0777;
        }
        zip_uint64_t declared = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
        if (!folder) {
            total += declared;
            if (declared > archiveEntryLimit || total > archiveTotalLimit) return unexpectedEntry(name);
        }
        if (auto added = archive->add(name, folder, index, declared, mode); !added) return added.error();
    }
    return AddonArchive(archive);
}

Result<AddonArchive> openArchive(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return pathError("open", path, errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int code = errno;
        ::close(fd);
        return pathError("stat", path, code);
    }
    auto archive = openArchive(fd, static_cast<std::uint64_t>(st.st_size));
    ::close(fd);
    return archive;
}

Result<std::string> AddonArchive::read(std::string_view name) const {
    const Node* node = zip_->find(name);
    if (node == nullptr) return pathError("open", std::string(name), ENOENT);
    if (node->folder) return pathError("read", std::string(name), EISDIR);
    EntryReader reader(zip_->zip, *node);
    if (reader.error()) return *reader.error();
    std::string out;
    out.reserve(static_cast<size_t>(node->size));
    char buffer[65536];
    for (;;) {
        auto n = reader(buffer, sizeof buffer);
        if (!n) return n.error();
        if (*n == 0) break;
        out.append(buffer, *n);
    }
    return out;
}

namespace {

// Writes a new file at path (never through a link) with exactly mode before
// the mask, from read.
Status unpackInto(const std::string& path, mode_t mode, EntryReader& read) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return pathError("open", path, errno);
    Status copied;
    char buffer[65536];
    for (;;) {
        auto n = read(buffer, sizeof buffer);
        if (!n) {
            copied = n.error();
            break;
        }
        if (*n == 0) break;
        copied = writeAll(fd, std::string_view(buffer, *n), path);
        if (!copied) break;
    }
    int closed = ::close(fd);
    if (!copied) return copied;
    if (closed != 0) return pathError("close", path, errno);
    return {};
}

}  // namespace

Status AddonArchive::walk(const std::string& target, bool unpack) const {
    // Depth first, each folder's entries in lexical order, the root becoming target.
    std::vector<std::pair<size_t, std::string>> stack{{0, target}};
    while (!stack.empty()) {
        auto [at, dest] = std::move(stack.back());
        stack.pop_back();
        const Node& node = zip_->nodes[at];
        if (!node.folder) {
            // Streamed straight from the archive into the new file, never
            // past the size the entry declares.
            EntryReader reader(zip_->zip, node);
            if (reader.error()) return *reader.error();
            Status copied = unpack ? unpackInto(dest, node.mode | 0600, reader)
                                   : copyInto(dest, node.mode, std::ref(reader));
            if (!copied) return copied;
            continue;
        }
        if (auto made = makeTreeFolder(dest); !made) return made;
        for (auto child = node.children.rbegin(); child != node.children.rend(); ++child) {
            stack.emplace_back(child->second, join(dest, child->first));
        }
    }
    return {};
}

Status AddonArchive::copyTo(const std::string& target) const { return walk(target, false); }

Status AddonArchive::unpackTo(const std::string& folder) const { return walk(folder, true); }

std::vector<std::string> AddonArchive::names() const {
    std::vector<std::string> out;
    for (const auto& node : zip_->nodes) {
        if (node.name.empty()) continue;
        out.push_back(node.folder ? node.name + "/" : node.name);
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace vellik
