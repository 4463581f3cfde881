// AES-128-GCM's speed on this CPU, from `openssl speed` (cipher_speed.hpp).
#include "cipher_speed.hpp"

#include <chrono>
#include <sstream>

#include "processes.hpp"

namespace bench {

CipherRun aes_gcm_speed(const std::string& openssl, const std::string& log_dir)
{
    CipherRun run;
    std::vector<std::string> argv = {openssl, "speed",  "-evp",  "aes-128-gcm", "-seconds",
                                     "1",     "-bytes", "16384", "-mr"};
    // Joined with single spaces so that problem messages quote the exact command line that was
    // run.
    for (const auto& a : argv) run.command += (run.command.empty() ? "" : " ") + a;
    std::string out = log_dir + "/openssl-speed.out";
    int status = run_to_end({argv, "", out, {}}, std::chrono::milliseconds(30000));
    if (status != 0) {
        // A negative status is reported as not ending within the 30-second wait.
        run.problem = run.command + (status < 0 ? " did not end" : " ended with status " + std::to_string(status));
        return run;
    }
    // The machine-readable result: "+F:N:AES-128-GCM:BYTES_PER_S" for the one block size asked for.
    std::istringstream in(read_file(out));
    for (std::string line; std::getline(in, line);) {
        // Checking with rfind at position 0 matches only lines that start with "+F:".
        if (line.rfind("+F:", 0) != 0) continue;
        try {
            // The figure after the last colon; stod throws on text that is not a number, and the
            // loop then stops.
            run.bytes_per_s = std::stod(line.substr(line.rfind(':') + 1));
        } catch (const std::exception&) {
            break;
        }
    }
    // The negated test also catches NaN, which a plain `<= 0` would let through.
    if (!(run.bytes_per_s > 0)) {
        run.problem = run.command + " gave no speed (see " + out + ")";
        run.bytes_per_s = no_figure;
        return run;
    }
    // For example, 4e9 bytes per second gives 1073741824 / 4e9 ≈ 0.268 CPU seconds per GiB.
    run.cpu_s_per_gib = static_cast<double>(GiB) / run.bytes_per_s;
    return run;
}

}  // namespace bench
