// Runs a fuzz target over every file of the given directories (or the given files), the way
// libFuzzer would, so that the checked-in corpus is replayed without libFuzzer.
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize);

namespace {

bool runFile(const std::string& sPath) {
    std::ifstream in(sPath, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", sPath.c_str());
        return false;
    }
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    return true;
}

} // namespace

int main(int argc, char** argv) {
    int nRun = 0;
    for (int i = 1; i < argc; ++i) {
        struct stat st;
        if (::stat(argv[i], &st) != 0) {
            std::fprintf(stderr, "no such file or directory: %s\n", argv[i]);
            return 1;
        }
        if (!S_ISDIR(st.st_mode)) {
            if (!runFile(argv[i])) {
                return 1;
            }
            ++nRun;
            continue;
        }
        DIR* pDir = ::opendir(argv[i]);
        if (!pDir) {
            return 1;
        }
        std::vector<std::string> files;
        while (struct dirent* pEntry = ::readdir(pDir)) {
            std::string sName = pEntry->d_name;
            if (sName != "." && sName != "..") {
                files.push_back(std::string(argv[i]) + "/" + sName);
            }
        }
        ::closedir(pDir);
        for (const auto& sFile : files) {
            if (!runFile(sFile)) {
                return 1;
            }
            ++nRun;
        }
    }
    std::printf("%d inputs replayed\n", nRun);
    // An empty corpus would pass without testing anything.
    return nRun > 0 ? 0 : 1;
}
