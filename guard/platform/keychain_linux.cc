// The file keychain. One file holds a key pair: the public key in the clear, the secret
// key sealed under a key derived from the passphrase with Argon2id. Item values are
// sealed to the public key together with their service and account, so adding needs no
// passphrase and reading always does.
#if defined(__linux__)

#include <fcntl.h>
#include <pwd.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <span>

#include "guard/platform/platform.h"
#include "guard/platform/ui_linux.h"

namespace platform {
namespace {

// Every keychain file starts with these eight bytes; decode rejects a file whose first eight bytes
// differ.
constexpr char magic[8] = {'S', 'N', 'T', 'R', 'L', 'K', 'C', '1'};
// A keychain holds a handful of keys; anything larger is not one of ours.
constexpr std::size_t max_file_size = 1 << 20;
// Upper bound on each length-prefixed string, checked by Reader::string before anything is copied,
// so a corrupt length cannot make one field take more than 64 KiB.
constexpr std::size_t max_field_size = 1 << 16;
// The secret key as stored: the key itself plus the secretbox authentication tag.
constexpr std::size_t sealed_secret_key_size =
    crypto_box_SECRETKEYBYTES + crypto_secretbox_MACBYTES;

// Starts allowed; once set_user_interaction turns it off, create_default and item_copy_matching
// return status_interaction_not_allowed instead of asking for a passphrase.
std::atomic<bool> g_interaction_allowed{true};
// Guards g_passphrase_source, which set_passphrase_source may replace while ask_passphrase reads
// it.
std::mutex g_source_mutex;
// Empty by default, in which case the passphrase comes from the GTK dialogs; a non-empty source
// replaces them.
PassphraseSource g_passphrase_source;

// Key material in sodium's guarded, locked pages, wiped when freed.
class LockedKey {
 public:
  // sodium_malloc gives null on failure, so valid() must be checked before data() is written; the
  // functions here check it before first use.
  explicit LockedKey(std::size_t size) : m_size(size), m_data(sodium_malloc(size)) {}
  // sodium_free wipes the pages before releasing them.
  ~LockedKey() { sodium_free(m_data); }
  LockedKey(const LockedKey&) = delete;
  LockedKey& operator=(const LockedKey&) = delete;
  bool valid() const { return m_data != nullptr; }
  unsigned char* data() { return static_cast<unsigned char*>(m_data); }

 private:
  std::size_t m_size;
  void* m_data;
};

// One stored item: service and account stay in the clear for lookup, while the value exists only
// sealed.
struct Item {
  ItemClass item_class = ItemClass::generic_password;
  std::string service;
  std::string account;
  Access access;
  std::string sealed_value;
};

// In-memory form of the file, its fields in the order encode writes them.
struct KeychainFile {
  unsigned char public_key[crypto_box_PUBLICKEYBYTES] = {};
  unsigned char salt[crypto_pwhash_SALTBYTES] = {};
  // The Argon2id cost recorded at creation, so unlock repeats the same derivation; decode bounds
  // both values.
  std::uint64_t opslimit = 0;
  std::uint64_t memlimit = 0;
  unsigned char nonce[crypto_secretbox_NONCEBYTES] = {};
  unsigned char sealed_secret_key[sealed_secret_key_size] = {};
  std::vector<Item> items;
};

// sodium_init runs once, on the first call; later calls return the cached outcome, so a failure is
// never retried.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// --- Encoding: fixed-width little-endian integers and length-prefixed strings.

void put_u32(std::string& out, std::uint32_t value) {
  // Least significant byte first: 0x01020304 is written as 04 03 02 01.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}
void put_u64(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}
void put_bytes(std::string& out, const unsigned char* data, std::size_t size) {
  out.append(reinterpret_cast<const char*>(data), size);
}
// A four-byte length, then the bytes: "ab" becomes 02 00 00 00 61 62.
void put_string(std::string& out, std::string_view text) {
  put_u32(out, static_cast<std::uint32_t>(text.size()));
  out.append(text);
}

// Cursor over a byte view; each read checks the bytes left first and fails without moving on short
// input, so a truncated file makes decode return false instead of reading past the end.
class Reader {
 public:
  explicit Reader(std::string_view data) : m_data(data) {}
  bool bytes(unsigned char* out, std::size_t size) {
    // Written as a subtraction because m_pos never exceeds the size, so it cannot wrap as m_pos +
    // size could.
    if (m_data.size() - m_pos < size) return false;
    std::memcpy(out, m_data.data() + m_pos, size);
    m_pos += size;
    return true;
  }
  bool u8(std::uint8_t& value) { return bytes(&value, 1); }
  bool u16(std::uint16_t& value) {
    unsigned char raw[2];
    if (!bytes(raw, 2)) return false;
    value = static_cast<std::uint16_t>(raw[0] | (raw[1] << 8));
    return true;
  }
  bool u32(std::uint32_t& value) {
    unsigned char raw[4];
    if (!bytes(raw, 4)) return false;
    value = 0;
    // Builds from the last byte down, undoing put_u32's little-endian order.
    for (int i = 3; i >= 0; --i) value = (value << 8) | raw[i];
    return true;
  }
  bool u64(std::uint64_t& value) {
    unsigned char raw[8];
    if (!bytes(raw, 8)) return false;
    value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | raw[i];
    return true;
  }
  bool string(std::string& out) {
    std::uint32_t size = 0;
    if (!u32(size) || size > max_field_size || m_data.size() - m_pos < size) return false;
    out.assign(m_data.substr(m_pos, size));
    m_pos += size;
    return true;
  }
  // decode ends with this, so trailing bytes after the last item reject the file.
  bool done() const { return m_pos == m_data.size(); }

 private:
  std::string_view m_data;
  std::size_t m_pos = 0;
};

// Layout: marker, public key, salt, two u64 costs, nonce, sealed secret key, item count, then for
// each item its class byte, service, account, descriptor, ACL entries and sealed value.
std::string encode(const KeychainFile& file) {
  std::string out(magic, sizeof magic);
  put_bytes(out, file.public_key, sizeof file.public_key);
  put_bytes(out, file.salt, sizeof file.salt);
  put_u64(out, file.opslimit);
  put_u64(out, file.memlimit);
  put_bytes(out, file.nonce, sizeof file.nonce);
  put_bytes(out, file.sealed_secret_key, sizeof file.sealed_secret_key);
  put_u32(out, static_cast<std::uint32_t>(file.items.size()));
  for (const Item& item : file.items) {
    out.push_back(static_cast<char>(item.item_class));
    put_string(out, item.service);
    put_string(out, item.account);
    put_string(out, item.access.descriptor);
    put_u32(out, static_cast<std::uint32_t>(item.access.entries.size()));
    for (const AclEntry& entry : item.access.entries) {
      put_u32(out, entry.authorizations);
      put_u32(out, static_cast<std::uint32_t>(entry.applications.size()));
      for (const std::string& application : entry.applications) put_string(out, application);
      put_string(out, entry.description);
      // prompt_selector goes out as two bytes, low byte first, matching Reader::u16.
      out.push_back(static_cast<char>(entry.prompt_selector & 0xff));
      out.push_back(static_cast<char>(entry.prompt_selector >> 8));
    }
    put_string(out, item.sealed_value);
  }
  return out;
}

// Reads what encode writes. On false, file may hold part of the data; read_keychain then reports
// status_decode and its callers stop there.
bool decode(std::string_view data, KeychainFile& file) {
  if (data.size() < sizeof magic || std::memcmp(data.data(), magic, sizeof magic) != 0) {
    return false;
  }
  Reader reader(data.substr(sizeof magic));
  std::uint32_t count = 0;
  if (!reader.bytes(file.public_key, sizeof file.public_key) ||
      !reader.bytes(file.salt, sizeof file.salt) || !reader.u64(file.opslimit) ||
      !reader.u64(file.memlimit) || !reader.bytes(file.nonce, sizeof file.nonce) ||
      !reader.bytes(file.sealed_secret_key, sizeof file.sealed_secret_key) || !reader.u32(count)) {
    return false;
  }
  // A file edited to demand absurd work must not stall or exhaust the reader.
  if (file.opslimit < crypto_pwhash_OPSLIMIT_MIN ||
      file.opslimit > crypto_pwhash_OPSLIMIT_SENSITIVE ||
      file.memlimit < crypto_pwhash_MEMLIMIT_MIN ||
      file.memlimit > crypto_pwhash_MEMLIMIT_SENSITIVE) {
    return false;
  }
  // Each item takes at least one byte from a file of at most 1 MiB, so a huge count ends at the
  // first read past the end.
  for (std::uint32_t i = 0; i < count; ++i) {
    Item item;
    std::uint8_t item_class = 0;
    std::uint32_t entries = 0;
    // Only the generic password class is accepted; ACL entries per item are capped at 16 and
    // applications per entry at 64.
    if (!reader.u8(item_class) ||
        item_class != static_cast<std::uint8_t>(ItemClass::generic_password) ||
        !reader.string(item.service) || !reader.string(item.account) ||
        !reader.string(item.access.descriptor) || !reader.u32(entries) || entries > 16) {
      return false;
    }
    item.item_class = static_cast<ItemClass>(item_class);
    for (std::uint32_t e = 0; e < entries; ++e) {
      AclEntry entry;
      std::uint32_t applications = 0;
      if (!reader.u32(entry.authorizations) || !reader.u32(applications) || applications > 64) {
        return false;
      }
      for (std::uint32_t a = 0; a < applications; ++a) {
        std::string application;
        if (!reader.string(application)) return false;
        entry.applications.push_back(std::move(application));
      }
      if (!reader.string(entry.description) || !reader.u16(entry.prompt_selector)) return false;
      item.access.entries.push_back(std::move(entry));
    }
    if (!reader.string(item.sealed_value)) return false;
    file.items.push_back(std::move(item));
  }
  return reader.done();
}

// --- Files.

class Descriptor {
 public:
  // Owns one file descriptor and closes it on destruction unless release() handed it out.
  explicit Descriptor(int fd = -1) : m_fd(fd) {}
  ~Descriptor() {
    if (m_fd >= 0) ::close(m_fd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return m_fd; }
  int release() {
    int fd = m_fd;
    m_fd = -1;
    return fd;
  }

 private:
  int m_fd;
};

// Directory part of a path, used for the fsync after a rename: "a/b/c" gives "a/b", "/c" gives
// "/", "c" gives ".".
std::string parent_of(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Reads the keychain file whole, within the size bound.
Status read_keychain(const std::string& path, KeychainFile& file) {
  // With O_NOFOLLOW a symbolic link at the keychain path fails to open and is reported as
  // status_io_error; only a missing file gives status_no_such_keychain.
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return errno == ENOENT ? status_no_such_keychain : status_io_error;
  std::string data;
  char buffer[8192];
  for (;;) {
    ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return status_io_error;
    if (got == 0) break;
    // Stops as soon as the data would pass 1 MiB, reporting the file as undecodable without
    // reading the rest.
    if (data.size() + static_cast<std::size_t>(got) > max_file_size) return status_decode;
    data.append(buffer, static_cast<std::size_t>(got));
  }
  return decode(data, file) ? status_ok : status_decode;
}

// Loops over partial writes and retries on EINTR; a zero-byte write counts as failure, so the loop
// cannot spin.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t wrote = ::write(fd, data.data(), data.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return true;
}

// refused is used for a new keychain, so two creators racing for one path cannot overwrite each
// other; allowed replaces the file on each item write.
enum class Replace { allowed, refused };

// Writes the file beside its final place, syncs it, renames it over (or, for a new
// keychain, next to nothing) and syncs the directory: a crash leaves the old file or the
// new one, never half of either.
Status write_keychain(const std::string& path, const KeychainFile& file, Replace replace) {
  // mkostemp replaces the six X with a unique suffix; the temporary file sits in the same
  // directory, so the rename stays on one filesystem.
  std::string temp = path + ".tmp-XXXXXX";
  Descriptor fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) return status_io_error;
  // fchmod pins mode 0600 before the encoded data is written.
  bool written =
      ::fchmod(fd.get(), 0600) == 0 && write_all(fd.get(), encode(file)) && ::fsync(fd.get()) == 0;
  // close can report a delayed write error, so its result counts too.
  if (::close(fd.release()) != 0) written = false;
  if (!written) {
    ::unlink(temp.c_str());
    return status_io_error;
  }
  // RENAME_NOREPLACE fails with EEXIST when the path exists, which becomes
  // status_duplicate_keychain.
  int renamed = replace == Replace::allowed
                    ? ::rename(temp.c_str(), path.c_str())
                    : ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
  if (renamed != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return err == EEXIST ? status_duplicate_keychain : status_io_error;
  }
  // Syncing the directory makes the rename itself durable; a failure here reports an error
  // although the new file is already in place.
  Descriptor directory(::open(parent_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.get() < 0 || ::fsync(directory.get()) != 0) return status_io_error;
  return status_ok;
}

// An exclusive lock on the keychain's lock file. The lock cannot sit on the keychain file
// itself: every write replaces that file, and a lock on the old one would guard nothing.
class KeychainLock {
 public:
  // Creates path + ".lock" with mode 0600 if absent; flock then blocks until any other holder has
  // released it, retrying when a signal interrupts the wait.
  explicit KeychainLock(const std::string& keychain_path)
      : m_fd(::open((keychain_path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                    0600)) {
    if (m_fd.get() < 0) return;
    int locked;
    do locked = ::flock(m_fd.get(), LOCK_EX);
    while (locked != 0 && errno == EINTR);
    m_locked = locked == 0;
  }
  // False when the lock file could not be opened or flock failed; callers then give up with
  // status_io_error.
  bool locked() const { return m_locked; }

 private:
  // Closing this descriptor on destruction releases the lock.
  Descriptor m_fd;
  bool m_locked = false;
};

// Unlike the dialogs' version, an unreadable or non-absolute home gives an empty string, which
// callers turn into status_no_such_keychain.
std::string home_directory() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
      !found->pw_dir || found->pw_dir[0] != '/') {
    return {};
  }
  return found->pw_dir;
}

// Creates each missing directory below the home directory, private to the user.
Status make_private_dirs(const std::string& home, std::string_view relative) {
  // With relative ".local/share/sentrel" it creates home/.local, home/.local/share and
  // home/.local/share/sentrel in turn, each with mode 0700; a directory that already exists is
  // kept as it is, whatever its mode.
  std::string path = home;
  while (!relative.empty()) {
    std::size_t slash = relative.find('/');
    path += "/";
    path += relative.substr(0, slash);
    relative = slash == std::string_view::npos ? std::string_view() : relative.substr(slash + 1);
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return status_io_error;
  }
  return status_ok;
}

// --- Sealing.

struct Unlocked {
  // Holds the opened secret key in locked memory for the length of one read.
  LockedKey secret_key{crypto_box_SECRETKEYBYTES};
};

// Argon2id over the passphrase with the file's salt and costs gives the secretbox key; equal
// inputs give an equal key, which is what lets unlock reopen the sealed secret key.
Status derive_key(const SecretText& password, const unsigned char* salt, std::uint64_t opslimit,
                  std::uint64_t memlimit, LockedKey& key) {
  if (!key.valid()) return status_io_error;
  if (crypto_pwhash(key.data(), crypto_secretbox_KEYBYTES,
                    reinterpret_cast<const char*>(password.data()), password.size(), salt, opslimit,
                    static_cast<std::size_t>(memlimit), crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return status_io_error;
  }
  return status_ok;
}

// A wrong passphrase shows up as the secretbox tag failing and is reported as status_auth_failed;
// a derivation failure keeps its own status.
Status unlock(const KeychainFile& file, const SecretText& password, Unlocked& unlocked) {
  LockedKey key(crypto_secretbox_KEYBYTES);
  if (Status status = derive_key(password, file.salt, file.opslimit, file.memlimit, key);
      status != status_ok) {
    return status;
  }
  if (!unlocked.secret_key.valid() ||
      crypto_secretbox_open_easy(unlocked.secret_key.data(), file.sealed_secret_key,
                                 sizeof file.sealed_secret_key, file.nonce, key.data()) != 0) {
    return status_auth_failed;
  }
  return status_ok;
}

// The sealed text binds the value to its item: service and account travel with it.
SecretBytes bound_value(const Item& item, std::span<const std::uint8_t> value) {
  // The prefix uses the file's string encoding: for service "s" and account "a" it is 01 00 00 00
  // 73 01 00 00 00 61, followed by the value.
  std::string names;
  put_string(names, item.service);
  put_string(names, item.account);
  SecretBytes plain = SecretBytes::with_capacity(names.size() + value.size());
  plain.append(names);
  plain.append(value.data(), value.size());
  return plain;
}

// Anonymous sealing to the public key needs no secret, which is why item_add runs without the
// passphrase; the output is crypto_box_SEALBYTES longer than the bound plaintext.
Status seal_value(const KeychainFile& file, Item& item, const SecretBytes& value) {
  SecretBytes plain = bound_value(item, value.bytes());
  item.sealed_value.assign(plain.size() + crypto_box_SEALBYTES, '\0');
  int sealed = crypto_box_seal(reinterpret_cast<unsigned char*>(item.sealed_value.data()),
                               plain.data(), plain.size(), file.public_key);
  return sealed == 0 ? status_ok : status_io_error;
}

// Rejects a value whose embedded service or account differ from the item's, so a sealed value
// copied into another item's slot does not open there.
Status open_value(const KeychainFile& file, const Item& item, Unlocked& unlocked,
                  SecretBytes& value) {
  if (item.sealed_value.size() < crypto_box_SEALBYTES) return status_decode;
  SecretBytes plain = SecretBytes::zeros(item.sealed_value.size() - crypto_box_SEALBYTES);
  if (crypto_box_seal_open(
          plain.data(), reinterpret_cast<const unsigned char*>(item.sealed_value.data()),
          item.sealed_value.size(), file.public_key, unlocked.secret_key.data()) != 0) {
    return status_decode;
  }
  Reader reader(plain.view());
  std::string service;
  std::string account;
  if (!reader.string(service) || !reader.string(account) || service != item.service ||
      account != item.account) {
    return status_decode;
  }
  // Eight bytes for the two u32 length prefixes plus both names; for "s" and "a" that is 10, and
  // what follows is the value.
  std::size_t prefix = 8 + service.size() + account.size();
  value = SecretBytes::copy_of(plain.bytes().subspan(prefix));
  return status_ok;
}

// The source is copied under the mutex and called outside it, so a slow dialog never holds the
// lock.
std::optional<SecretText> ask_passphrase(PassphraseRequest request, std::string_view descriptor) {
  PassphraseSource source;
  {
    std::lock_guard lock(g_source_mutex);
    source = g_passphrase_source;
  }
  if (!source) return ui::keychain_passphrase(request, descriptor);
  return source(request, descriptor);
}

// Fails with status_bad_parameter on an empty passphrase and status_duplicate_keychain when the
// path exists; otherwise makes a key pair, seals the secret key under the derived key and writes
// the file without replacing anything.
Status create_file(const std::string& path, const SecretText& password, DerivationCost cost) {
  if (password.empty()) return status_bad_parameter;
  if (!sodium_ready()) return status_io_error;
  // The lock comes first: a directory that cannot take it cannot take the keychain either,
  // and the costly derivation is not spent on a name already taken.
  KeychainLock lock(path);
  if (!lock.locked()) return status_io_error;
  // Checked under the lock; the no-replace rename in write_keychain still catches a file made
  // without taking it.
  if (::access(path.c_str(), F_OK) == 0) return status_duplicate_keychain;
  KeychainFile file;
  bool moderate = cost == DerivationCost::moderate;
  // Any cost other than moderate gets libsodium's minimum values.
  file.opslimit = moderate ? crypto_pwhash_OPSLIMIT_MODERATE : crypto_pwhash_OPSLIMIT_MIN;
  file.memlimit = moderate ? crypto_pwhash_MEMLIMIT_MODERATE : crypto_pwhash_MEMLIMIT_MIN;
  randombytes_buf(file.salt, sizeof file.salt);
  randombytes_buf(file.nonce, sizeof file.nonce);
  // Both keys live only in locked memory and are wiped when the function returns; only the public
  // key and the sealed secret key reach the file.
  LockedKey secret_key(crypto_box_SECRETKEYBYTES);
  LockedKey key(crypto_secretbox_KEYBYTES);
  if (!secret_key.valid() || crypto_box_keypair(file.public_key, secret_key.data()) != 0) {
    return status_io_error;
  }
  if (Status status = derive_key(password, file.salt, file.opslimit, file.memlimit, key);
      status != status_ok) {
    return status;
  }
  crypto_secretbox_easy(file.sealed_secret_key, secret_key.data(), crypto_box_SECRETKEYBYTES,
                        file.nonce, key.data());
  return write_keychain(path, file, Replace::refused);
}

// The default keychain does not exist yet: the user chooses its passphrase first.
Status create_default(const Keychain& keychain) {
  std::string home = home_directory();
  if (home.empty()) return status_no_such_keychain;
  // Nothing is created on disk before the user has chosen the passphrase.
  if (!g_interaction_allowed) return status_interaction_not_allowed;
  std::optional<SecretText> password = ask_passphrase(PassphraseRequest::create, {});
  // A closed dialog or an empty answer counts as cancelled, and nothing has been written yet.
  if (!password || password->empty()) return status_user_canceled;
  if (Status status = make_private_dirs(home, ".local/share/sentrel"); status != status_ok) {
    return status;
  }
  Status status = create_file(keychain.path, *password, DerivationCost::moderate);
  // Another process may have created the keychain since the caller's check; that file is then
  // used, and the passphrase chosen here is dropped.
  return status == status_duplicate_keychain ? status_ok : status;
}

// Linear search on class, service and account; the first match wins, and item_add keeps these
// triples unique.
const Item* find_item(const KeychainFile& file, const ItemQuery& query) {
  for (const Item& item : file.items) {
    if (item.item_class == query.item_class && item.service == query.service &&
        item.account == query.account) {
      return &item;
    }
  }
  return nullptr;
}

}  // namespace

// Three entries, each labelled with the descriptor: decrypt trusts the given applications, encrypt
// and change_acl trust none, and all have prompt selector 0.
Status access_create(std::string_view descriptor,
                     const std::vector<std::string>& trusted_applications, Access& access) {
  access.descriptor = descriptor;
  access.entries.clear();
  access.entries.push_back(AclEntry{static_cast<std::uint32_t>(Authorization::decrypt),
                                    trusted_applications, std::string(descriptor), 0});
  access.entries.push_back(
      AclEntry{static_cast<std::uint32_t>(Authorization::encrypt), {}, std::string(descriptor), 0});
  access.entries.push_back(AclEntry{
      static_cast<std::uint32_t>(Authorization::change_acl), {}, std::string(descriptor), 0});
  return status_ok;
}

// Pointers into access.entries; they stay valid only while that vector is not resized.
std::vector<AclEntry*> access_matching_acl_list(Access& access, Authorization authorization) {
  std::vector<AclEntry*> matching;
  for (AclEntry& entry : access.entries) {
    if (entry.authorizations & static_cast<std::uint32_t>(authorization)) {
      matching.push_back(&entry);
    }
  }
  return matching;
}

Status acl_set_contents(AclEntry& entry, const std::vector<std::string>& applications,
                        std::string_view description, std::uint16_t prompt_selector) {
  entry.applications = applications;
  entry.description = description;
  entry.prompt_selector = prompt_selector;
  return status_ok;
}

// keychain.path is set only on success, so a failed create leaves the handle as it was.
Status keychain_create(const std::string& path, const SecretText& password, Keychain& keychain,
                       DerivationCost cost) {
  Status status = create_file(path, password, cost);
  if (status == status_ok) keychain.path = path;
  return status;
}

// The lock file is removed too, its outcome ignored; a missing keychain file gives
// status_no_such_keychain.
Status keychain_delete(const Keychain& keychain) {
  Status status = status_ok;
  if (::unlink(keychain.path.c_str()) != 0) {
    status = errno == ENOENT ? status_no_such_keychain : status_io_error;
  }
  ::unlink((keychain.path + ".lock").c_str());
  return status;
}

// An empty Keychain when no usable home directory exists.
Keychain default_keychain() {
  std::string home = home_directory();
  if (home.empty()) return {};
  return Keychain{home + "/.local/share/sentrel/login.keychain-db"};
}

void set_user_interaction(Interaction interaction) {
  g_interaction_allowed = interaction == Interaction::allowed;
}

// An empty function brings back the dialogs.
void set_passphrase_source(PassphraseSource source) {
  std::lock_guard lock(g_source_mutex);
  g_passphrase_source = std::move(source);
}

// Requires service, account, value and access. The default keychain is created on first use,
// asking for a new passphrase; a named keychain must already exist.
Status item_add(const ItemQuery& query) {
  if (query.service.empty() || query.account.empty() || !query.value || !query.access) {
    return status_bad_parameter;
  }
  if (!sodium_ready()) return status_io_error;
  bool is_default = !query.use_keychain;
  Keychain keychain = is_default ? default_keychain() : *query.use_keychain;
  if (keychain.path.empty()) return status_no_such_keychain;
  if (is_default && ::access(keychain.path.c_str(), F_OK) != 0) {
    if (errno != ENOENT) return status_io_error;
    // create_default also returns status_ok when another process created the file first.
    if (Status status = create_default(keychain); status != status_ok) return status;
  }

  // Taken only after any creation, because create_file locks the same file and a second flock in
  // this process would wait for it.
  KeychainLock lock(keychain.path);
  if (!lock.locked()) return status_io_error;
  // Read again under the lock: another writer may have added this very item meanwhile.
  KeychainFile file;
  if (Status status = read_keychain(keychain.path, file); status != status_ok) return status;
  if (find_item(file, query)) return status_duplicate_item;

  // Adding needs no passphrase, so any process of this user can add an item under a name
  // that is still free; it can never read or replace an existing one.
  Item item;
  item.item_class = query.item_class;
  item.service = query.service;
  item.account = query.account;
  item.access = *query.access;
  if (Status status = seal_value(file, item, *query.value); status != status_ok) return status;
  file.items.push_back(std::move(item));
  // The whole file is rewritten with the new item appended and replaces the old one.
  return write_keychain(keychain.path, file, Replace::allowed);
}

// Searches search_list in order, or only the default keychain when the list is empty. The first
// keychain holding the item decides the outcome, and a read error in an earlier keychain ends the
// search.
Status item_copy_matching(const ItemQuery& query, ItemResult* result) {
  if (query.service.empty() || query.account.empty()) return status_bad_parameter;
  if (!sodium_ready()) return status_io_error;
  std::vector<Keychain> keychains = query.search_list;
  bool is_default = keychains.empty();
  if (is_default) keychains.push_back(default_keychain());

  for (const Keychain& keychain : keychains) {
    KeychainFile file;
    Status status = read_keychain(keychain.path, file);
    // A default keychain that was never created simply holds no items yet.
    if (status == status_no_such_keychain && is_default) return status_item_not_found;
    if (status != status_ok) return status;
    const Item* item = find_item(file, query);
    if (!item) continue;
    // An existence check needs no passphrase and never opens the sealed value.
    if (!query.return_data) {
      if (result) result->found = true;
      return status_ok;
    }
    Access access = item->access;
    std::vector<AclEntry*> decrypt = access_matching_acl_list(access, Authorization::decrypt);
    // An item whose access has no decrypt entry cannot be read at all.
    if (decrypt.empty()) return status_auth_failed;
    // The secret key is sealed under the passphrase, so every read of a value asks for it,
    // whatever the entries say; with interaction off nothing is shown.
    if (!g_interaction_allowed) return status_interaction_not_allowed;
    std::optional<SecretText> password =
        ask_passphrase(PassphraseRequest::unlock, item->access.descriptor);
    // A cancelled dialog and an empty passphrase both give status_auth_failed, as a wrong
    // passphrase does in unlock.
    if (!password || password->empty()) return status_auth_failed;
    Unlocked unlocked;
    // Each read derives the key again, so every value read costs one full Argon2id run.
    if (Status opened = unlock(file, *password, unlocked); opened != status_ok) return opened;
    SecretBytes value;
    if (Status opened = open_value(file, *item, unlocked, value); opened != status_ok) {
      return opened;
    }
    if (result) {
      result->found = true;
      result->data = std::move(value);
    }
    return status_ok;
  }
  // Reached when no keychain in the list holds the item.
  return status_item_not_found;
}

}  // namespace platform

#endif
