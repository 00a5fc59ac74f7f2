// Seals a large archive the way a completed sweep does (sealEnvelope over the
// archive's bytes) and, in the same run, encrypts the same bytes with one bare
// OpenSSL AES-256-GCM pass: the limit that sealing cannot beat. Prints the
// time ratio and the peak memory that each adds, as a multiple of the archive.
//
// Usage: bench_seal [MiB, default 256] [rounds, default 5]
#include "engine/config.h"
#include "engine/sealed.h"

#include <QByteArray>
#include <QCoreApplication>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <sys/mman.h>
#include <cstdint>

using namespace zerafin;

namespace {

// Resident and peak resident set, in bytes, from /proc/self/status.
long long statusBytes(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0) return std::atoll(line.c_str() + key.size()) * 1024;
    }
    return -1;
}

// Runs `work` in a child process and returns how far it raised the child's
// peak resident set above what the child held when the work began. `warm`
// runs first, unmeasured: a forked child has not yet mapped the library code
// that its parent ran, and faulting that in is no memory the work adds.
long long addedPeak(const std::function<void()>& warm, const std::function<void()>& work) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        warm();
        {
            std::ofstream clear("/proc/self/clear_refs");
            clear << "5";  // resets the peak to the present resident set
        }
        const long long before = statusBytes("VmRSS");
        work();
        const long long added = statusBytes("VmHWM") - before;
        if (write(fds[1], &added, sizeof added) != sizeof added) _exit(1);
        _exit(0);
    }
    close(fds[1]);
    long long added = -1;
    if (read(fds[0], &added, sizeof added) != sizeof added) added = -1;
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return added;
}

double seconds(const std::function<void()>& work) {
    const auto t0 = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// One AES-256-GCM pass over `data` into `out` (which may be `data` itself).
void bareEncrypt(const QByteArray& data, unsigned char* out, const unsigned char* key, const unsigned char* nonce) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    unsigned char tag[16];
    EVP_EncryptInit_ex2(ctx, EVP_aes_256_gcm(), key, nonce, nullptr);
    EVP_EncryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(sealMagic), sealMagicSize);
    const auto* in = reinterpret_cast<const unsigned char*>(data.constData());
    for (qsizetype done = 0; done < data.size();) {
        const int chunk = int(std::min<qsizetype>(data.size() - done, qsizetype(1) << 30));
        EVP_EncryptUpdate(ctx, out + done, &len, in + done, chunk);
        done += chunk;
    }
    EVP_EncryptFinal_ex(ctx, out + data.size(), &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
    EVP_CIPHER_CTX_free(ctx);
}

// The same huge-page hint that sealing gives its output buffer.
void hugePages(char* data, qsizetype size) {
    constexpr std::uintptr_t huge = std::uintptr_t(2) << 20;
    const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(data) + huge - 1) & ~(huge - 1);
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(data) + std::uintptr_t(size)) & ~(huge - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const qsizetype mib = argc > 1 ? std::atoll(argv[1]) : 256;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    const qsizetype n = mib << 20;

    // Archive bytes that do not compress or repeat.
    QByteArray archive(n, Qt::Uninitialized);
    RAND_bytes(reinterpret_cast<unsigned char*>(archive.data()), int(std::min<qsizetype>(n, 1 << 20)));
    for (qsizetype i = 1 << 20; i < n; i += 1 << 20) {
        std::memcpy(archive.data() + i, archive.constData(), size_t(std::min<qsizetype>(n - i, 1 << 20)));
        archive[i] = char(i >> 20);
    }

    const Config config = Config::builtIn();
    const Header header = {{QStringLiteral("kind"), QStringLiteral("local_camera_probe")},
                           {QStringLiteral("bundle"), QStringLiteral("X.tar.gz")}};
    unsigned char key[32], nonce[12];
    RAND_bytes(key, sizeof key);
    RAND_bytes(nonce, sizeof nonce);

    // The limit: encrypt in place over a copy that is already resident.
    QByteArray scratch = archive;
    scratch.detach();
    double bare = 1e9, sealing = 1e9, fresh = 1e9, freshHuge = 1e9;
    qsizetype sealedSize = 0;
    for (int r = 0; r < rounds; ++r) {
        bare = std::min(bare, seconds([&] { bareEncrypt(archive, reinterpret_cast<unsigned char*>(scratch.data()), key, nonce); }));
        // The bare pass into a freshly allocated output, as any new buffer must be.
        fresh = std::min(fresh, seconds([&] {
                             QByteArray out(n + 16, Qt::Uninitialized);
                             bareEncrypt(archive, reinterpret_cast<unsigned char*>(out.data()), key, nonce);
                         }));
        freshHuge = std::min(freshHuge, seconds([&] {
                                 QByteArray out(n + 16, Qt::Uninitialized);
                                 hugePages(out.data(), out.size());
                                 bareEncrypt(archive, reinterpret_cast<unsigned char*>(out.data()), key, nonce);
                             }));
        sealing = std::min(sealing, seconds([&] { sealedSize = sealEnvelope(config, header, archive).size(); }));
    }
    scratch = QByteArray();

    // What one sealed copy adds when it is simply allocated and written once.
    const long long copyMem = addedPeak([] {}, [&] {
        QByteArray out(n + sealOverhead, Qt::Uninitialized);
        std::memset(out.data(), 1, size_t(out.size()));
    });
    const long long sealMem = addedPeak([&] { sealEnvelope(config, header, QByteArray(1000, 'x')); }, [&] { sealedSize = sealEnvelope(config, header, archive).size(); });

    const double size = double(n);
    std::printf("archive:                          %lld MiB; sealed file %lld bytes (archive + %lld)\n", (long long)mib,
                (long long)sealedSize, (long long)(sealedSize - n));
    std::printf("bare AES-256-GCM in place:        %.3f s (%.2f GB/s), best of %d\n", bare, size / bare / 1e9, rounds);
    std::printf("bare AES-256-GCM into new buffer: %.3f s\n", fresh);
    std::printf("  the same, huge-page hint:       %.3f s\n", freshHuge);
    std::printf("sealEnvelope:                     %.3f s\n", sealing);
    std::printf("time ratio, seal / bare in place: %.2f (goal <= 1.3)\n", sealing / bare);
    std::printf("time ratio, seal / bare into a new buffer with the same hint: %.2f\n", sealing / freshHuge);
    std::printf("peak memory added by sealing:     %.3f x archive\n", double(sealMem) / size);
    std::printf("  one sealed copy written once:   %.3f x archive\n", double(copyMem) / size);
    std::printf("memory ratio, seal / one copy:    %.3f (goal <= 1)\n", double(sealMem) / double(copyMem));
    return 0;
}
