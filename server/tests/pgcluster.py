"""A PostgreSQL cluster of the test's own: initdb and pg_ctl into a temporary
directory, reached on a Unix socket there only (no TCP). As root the cluster
runs as the postgres system user, which owns the directory."""
import glob
import os
import pwd
import shutil
import subprocess
import tempfile


def find_bin():
    """The newest installed server's bin directory, or None."""
    for directory in sorted(glob.glob("/usr/lib/postgresql/*/bin"), reverse=True):
        if os.access(os.path.join(directory, "initdb"), os.X_OK):
            return directory
    return None


def missing_reason():
    """Why no cluster can be started here, or None."""
    if not find_bin():
        return "PostgreSQL is not installed (scripts/install-deps installs it)"
    if os.geteuid() == 0:
        try:
            pwd.getpwnam("postgres")
        except KeyError:
            return "running as root and there is no postgres user to run the cluster as"
    return None


class Cluster:
    def __init__(self):
        self.bin = find_bin()
        self.root = tempfile.mkdtemp(prefix="wypg-")  # short: a socket path has a length limit
        os.chmod(self.root, 0o755)
        self.data = os.path.join(self.root, "data")
        self.as_user = []
        if os.geteuid() == 0:
            user = pwd.getpwnam("postgres")
            os.chown(self.root, user.pw_uid, user.pw_gid)
            self.as_user = ["runuser", "-u", "postgres", "--"]

    def _run(self, *args, **kwargs):
        return subprocess.run(self.as_user + list(args), check=True, capture_output=True, text=True, **kwargs)

    def start(self):
        self._run(os.path.join(self.bin, "initdb"), "-D", self.data, "-A", "trust", "-U", "postgres",
                  "--no-sync", "-E", "UTF8")
        options = "-k %s -c listen_addresses='' -c max_connections=200 -c fsync=on" % self.root
        self._run(os.path.join(self.bin, "pg_ctl"), "-D", self.data, "-l", os.path.join(self.root, "log"),
                  "-o", options, "-w", "start")
        return self

    def stop(self):
        subprocess.run(self.as_user + [os.path.join(self.bin, "pg_ctl"), "-D", self.data, "-m", "immediate",
                                       "-w", "stop"], capture_output=True)
        shutil.rmtree(self.root, ignore_errors=True)

    def create_database(self, name):
        self.psql("postgres", "CREATE DATABASE %s" % name)
        return self.uri(name)

    def uri(self, name):
        return "postgresql:///%s?host=%s&user=postgres" % (name, self.root)

    def psql(self, database, sql):
        """Rows of one statement, each a tuple of strings."""
        out = subprocess.run([os.path.join(self.bin, "psql"), "-X", "-q", "-A", "-t", "-F", "\t", "-v",
                              "ON_ERROR_STOP=1", "-h", self.root, "-U", "postgres", "-d", database, "-c", sql],
                             check=True, capture_output=True, text=True).stdout
        return [tuple(line.split("\t")) for line in out.splitlines() if line]

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False
