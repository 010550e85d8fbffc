// A throwaway PostgreSQL server for tests and benchmarks: a cluster of its own in a temporary
// folder (initdb), reached only through a Unix socket in that folder (no TCP port), one user
// with a password, torn down with the object. The server refuses to run as root: as root,
// its programs run as the "postgres" account the Debian package creates (runuser), and the
// folder is handed to that account.
#pragma once

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <glob.h>
#include <pwd.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

class pgcluster {
  public:
    static constexpr const char* user = "download";
    // Holds what a password must survive in a URL and in key=value pairs.
    static constexpr const char* password = "pw;'x\\y";
    static constexpr const char* database = "records";
    static constexpr int port = 5432; // names the socket file only: no TCP

    pgcluster() {
        bin_ = bindir();
        if (bin_.empty()) {
            why_ = "no PostgreSQL server programs under /usr/lib/postgresql (tools/setup "
                   "installs them)";
            return;
        }
        char tmpl[] = "/tmp/pgtest.XXXXXX";
        if (!::mkdtemp(tmpl)) {
            why_ = "cannot make a temporary folder";
            return;
        }
        dir_ = tmpl;
        asroot_ = ::geteuid() == 0;
        if (asroot_) {
            const passwd* pw = ::getpwnam("postgres");
            if (!pw) {
                why_ = "running as root, and there is no postgres account to run the server as";
                return;
            }
            if (::chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
                why_ = "cannot hand the folder to the postgres account";
                return;
            }
        }
        ::chmod(dir_.c_str(), 0755); // the clients reach the socket in it
        const std::string pwfile = dir_ + "/pw";
        {
            std::ofstream f(pwfile);
            f << password << "\n";
        }
        if (asroot_) {
            const passwd* pw = ::getpwnam("postgres");
            if (::chown(pwfile.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
                why_ = "cannot hand the password file to the postgres account";
                return;
            }
        }
        if (run({bin_ + "/initdb", "-D", data(), "-U", user, "--auth=scram-sha-256",
                 "--pwfile=" + pwfile, "-E", "UTF8", "--no-sync", "--no-instructions"},
                dir_ + "/initdb.log") != 0) {
            why_ = "initdb failed (see " + dir_ + "/initdb.log)";
            return;
        }
        std::remove(pwfile.c_str());
        if (!start()) return;
        if (sql("CREATE DATABASE " + std::string(database)) != 0) {
            why_ = "cannot create the database";
            return;
        }
        ok_ = true;
    }
    ~pgcluster() {
        if (!dir_.empty()) {
            if (running_)
                run({bin_ + "/pg_ctl", "-D", data(), "-m", "immediate", "-w", "stop"}, "/dev/null");
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        }
    }
    pgcluster(const pgcluster&) = delete;
    pgcluster& operator=(const pgcluster&) = delete;

    bool ok() const { return ok_; }
    const std::string& why() const { return why_; } // when not ok
    std::string socketdir() const { return dir_; }

    // The address with the password in it, as a URL (its specials percent-escaped).
    std::string url(const std::string& pw = password, const std::string& db = database) const {
        return "postgresql://" + std::string(user) + ":" + escaped(pw) + "@/" + db +
               "?host=" + dir_ + "&port=" + std::to_string(port);
    }
    // key=value pairs without the password.
    std::string keywords(const std::string& db = database) const {
        return "host=" + dir_ + " port=" + std::to_string(port) + " user=" + user + " dbname=" + db;
    }

    bool start() {
        if (run({bin_ + "/pg_ctl", "-D", data(), "-w", "-t", "60", "-l", dir_ + "/server.log", "-o",
                 "-c listen_addresses='' -c unix_socket_directories=" + dir_ + " -p " +
                     std::to_string(port) + " -c fsync=off -c max_connections=60",
                 "start"},
                dir_ + "/pg_ctl.log") != 0) {
            why_ = "the server did not start (see " + dir_ + "/server.log)";
            return false;
        }
        running_ = true;
        return true;
    }
    bool stop() {
        const bool ok =
            run({bin_ + "/pg_ctl", "-D", data(), "-m", "fast", "-w", "stop"}, "/dev/null") == 0;
        running_ = !ok;
        return ok;
    }

    // Runs statements with psql in the database (or another); its exit status. Output, if
    // any, goes to out (unaligned, tab between fields).
    int sql(const std::string& statements, const std::string& db = "postgres",
            std::string* out = nullptr) const {
        const std::string file = dir_ + "/psql.out";
        std::vector<std::string> args{bin_ + "/psql",
                                      "-X",
                                      "-q",
                                      "-At",
                                      "-F",
                                      "\t",
                                      "-v",
                                      "ON_ERROR_STOP=1",
                                      "-d",
                                      "host=" + dir_ + " port=" + std::to_string(port) +
                                          " user=" + user + " dbname=" + db,
                                      "-c",
                                      statements};
        ::setenv("PGPASSWORD", password, 1);
        const int rc = spawn(args, file, false);
        ::unsetenv("PGPASSWORD");
        if (out) {
            std::ifstream in(file);
            out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        std::remove(file.c_str());
        return rc;
    }

  private:
    static std::string bindir() {
        glob_t g{};
        std::string best;
        if (::glob("/usr/lib/postgresql/*/bin/initdb", 0, nullptr, &g) == 0) {
            std::vector<std::string> all(g.gl_pathv, g.gl_pathv + g.gl_pathc);
            std::sort(all.begin(), all.end(), [](const std::string& a, const std::string& b) {
                return std::atoi(a.c_str() + 20) < std::atoi(b.c_str() + 20);
            });
            best = all.back().substr(0, all.back().size() - 7);
        }
        ::globfree(&g);
        return best;
    }
    static std::string escaped(const std::string& s) {
        std::string out;
        for (unsigned char c : s) {
            if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
                out += static_cast<char>(c);
            } else {
                char b[4];
                std::snprintf(b, sizeof b, "%%%02X", c);
                out += b;
            }
        }
        return out;
    }
    std::string data() const { return dir_ + "/data"; }

    // A server program, as the postgres account when running as root.
    int run(std::vector<std::string> args, const std::string& log) const {
        if (asroot_) args.insert(args.begin(), {"/usr/sbin/runuser", "-u", "postgres", "--"});
        return spawn(args, log, true);
    }
    static int spawn(const std::vector<std::string>& args, const std::string& log, bool errtoo) {
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (errtoo) posix_spawn_file_actions_adddup2(&fa, 1, 2);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        pid_t pid = -1;
        int status = -1;
        if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) == 0)
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        posix_spawn_file_actions_destroy(&fa);
        return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string bin_, dir_, why_;
    bool asroot_ = false, ok_ = false, running_ = false;
};
