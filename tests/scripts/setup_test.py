#!/usr/bin/env python3
"""scripts/setup.sh for its two purposes: which install steps it runs and how
it configures and builds, with install-deps.sh and cmake replaced by stand-ins
that only record their arguments; and that the project configures for the
server alone when the test-only packages cannot be found."""

import os
import pathlib
import shutil
import subprocess
import tempfile
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]

RECORDER = """#!/bin/sh
echo "$(basename "$0") $*" >>"$SETUP_RECORD"
[ "$(basename "$0") $1" != "install-deps.sh $FAIL_STEP" ]
"""


class SetupPurposes(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("setup.sh runs as root only")
        self.tmp = pathlib.Path(tempfile.mkdtemp(prefix="orvella-setup-test-"))
        self.addCleanup(shutil.rmtree, self.tmp)
        scripts = self.tmp / "tree" / "scripts"
        scripts.mkdir(parents=True)
        shutil.copy(ROOT / "scripts" / "setup.sh", scripts / "setup.sh")
        bin_dir = self.tmp / "bin"
        bin_dir.mkdir()
        for stand_in in (scripts / "install-deps.sh", bin_dir / "cmake"):
            stand_in.write_text(RECORDER)
            stand_in.chmod(0o755)
        self.build_dir = self.tmp / "build"
        self.record = self.tmp / "record"
        self.env = dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}",
                        SETUP_RECORD=str(self.record), ORVELLA_BUILD_DIR=str(self.build_dir),
                        FAIL_STEP="")

    def run_setup(self, *args, fail_step=""):
        result = subprocess.run(["bash", str(self.tmp / "tree" / "scripts" / "setup.sh"), *args],
                                env=dict(self.env, FAIL_STEP=fail_step),
                                capture_output=True, text=True, timeout=60)
        calls = self.record.read_text().splitlines() if self.record.exists() else []
        self.record.unlink(missing_ok=True)
        return result, calls

    def test_each_purpose_installs_and_builds_its_own_share(self):
        def configure(build_type):
            return f"cmake -S {self.tmp / 'tree'} -B {self.build_dir} -G Ninja -DCMAKE_BUILD_TYPE={build_type}"
        build = f"cmake --build {self.build_dir} --parallel {os.cpu_count()}"
        server_install = "install-deps.sh server-packages onnxruntime"
        test_install = "install-deps.sh test-packages test-clients"
        cases = [
            # (purpose and arguments, build type of a build directory configured
            #  before or None, ORVELLA_BUILD_TYPE, calls)
            # The server alone is built without debug info, the tests with it.
            (["server"], None, "", [
                server_install,
                f"{configure('Release')} -DORVELLA_TESTS=OFF -DORVELLA_BENCH=OFF",
                f"{build} --target orvella"]),
            (["all"], None, "", [
                server_install, test_install,
                f"{configure('RelWithDebInfo')} -DORVELLA_TESTS=ON -DORVELLA_BENCH=ON",
                build]),
            # A directory the tests were configured in keeps them and its type.
            (["server"], "RelWithDebInfo", "", [
                server_install,
                configure("RelWithDebInfo"),
                f"{build} --target orvella"]),
            (["all"], "RelWithDebInfo", "", [
                server_install, test_install,
                f"{configure('RelWithDebInfo')} -DORVELLA_TESTS=ON -DORVELLA_BENCH=ON",
                build]),
            # The tests after the server alone reuse what it compiled.
            (["all"], "Release", "", [
                server_install, test_install,
                f"{configure('Release')} -DORVELLA_TESTS=ON -DORVELLA_BENCH=ON",
                build]),
            # A type asked for wins over the directory's and the default.
            (["all"], "Release", "Debug", [
                server_install, test_install,
                f"{configure('Debug')} -DORVELLA_TESTS=ON -DORVELLA_BENCH=ON",
                build]),
            (["server"], None, "RelWithDebInfo", [
                server_install,
                f"{configure('RelWithDebInfo')} -DORVELLA_TESTS=OFF -DORVELLA_BENCH=OFF",
                f"{build} --target orvella"]),
            (["server", "-DORVELLA_SANITIZE=ON"], None, "", [
                server_install,
                f"{configure('Release')} -DORVELLA_TESTS=OFF -DORVELLA_BENCH=OFF -DORVELLA_SANITIZE=ON",
                f"{build} --target orvella"]),
        ]
        for args, configured_type, asked_type, expected in cases:
            with self.subTest(args=args, configured_type=configured_type, asked_type=asked_type):
                shutil.rmtree(self.build_dir, ignore_errors=True)
                if configured_type:
                    self.build_dir.mkdir()
                    (self.build_dir / "CMakeCache.txt").write_text(
                        f"CMAKE_BUILD_TYPE:STRING={configured_type}\nORVELLA_TESTS:BOOL=ON\n")
                self.env["ORVELLA_BUILD_TYPE"] = asked_type
                result, calls = self.run_setup(*args)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(calls, expected)

    def test_without_a_known_purpose_nothing_is_installed_or_built(self):
        for args in ([], ["tests"], ["-DORVELLA_TESTS=OFF"]):
            with self.subTest(args=args):
                result, calls = self.run_setup(*args)
                self.assertEqual(result.returncode, 2)
                self.assertIn("setup.sh server", result.stderr)
                self.assertEqual(calls, [])

    def test_failed_install_step_stops_before_building(self):
        for purpose, failing, expected_calls in [
            ("server", "server-packages", 1),
            ("all", "test-packages", 2),
        ]:
            with self.subTest(purpose=purpose, failing=failing):
                result, calls = self.run_setup(purpose, fail_step=failing)
                self.assertNotEqual(result.returncode, 0)
                self.assertEqual(len(calls), expected_calls, calls)
                self.assertFalse(any(call.startswith("cmake") for call in calls), calls)


# curl stand-ins for the ONNX Runtime step: one as it fails behind a proxy
# whose certificate it does not trust, one that answers with other bytes.
UNTRUSTED_CURL = "#!/bin/sh\necho 'curl: (60) SSL certificate problem: self-signed certificate in certificate chain' >&2\nexit 60\n"
OTHER_BYTES_CURL = """#!/bin/sh
while [ $# -gt 0 ]; do
  if [ "$1" = --output ]; then printf 'not the package' >"$2"; fi
  shift
done
"""


class OnnxRuntimeFetch(unittest.TestCase):
    def test_failed_or_altered_fetch_is_told_and_installs_nothing(self):
        if os.geteuid() != 0:
            self.skipTest("install-deps.sh runs as root only")
        cases = [
            (UNTRUSTED_CURL, ["SSL certificate problem",
                              "could not fetch ONNX Runtime: downloading https://registry.npmjs.org/com.github.asus4.onnxruntime/"]),
            (OTHER_BYTES_CURL, ["com.github.asus4.onnxruntime-0.4.9.tgz is not the pinned com.github.asus4.onnxruntime@0.4.9"]),
        ]
        for curl, messages in cases:
            with self.subTest(messages=messages), tempfile.TemporaryDirectory(prefix="orvella-ort-fetch-") as tmp:
                tmp = pathlib.Path(tmp)
                bin_dir = tmp / "bin"
                bin_dir.mkdir()
                (bin_dir / "curl").write_text(curl)
                (bin_dir / "curl").chmod(0o755)
                prefix = tmp / "prefix"
                script = ("source \"$1\"; ORT_PREFIX=\"$2\"; ORT_STAMP=\"$2/installed\"; step_onnxruntime")
                result = subprocess.run(["bash", "-c", script, "-", str(ROOT / "scripts" / "install-deps.sh"), str(prefix)],
                                        env=dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}"),
                                        capture_output=True, text=True, timeout=60)
                self.assertEqual(result.returncode, 1, result.stderr)
                for message in messages:
                    self.assertIn(message, result.stderr)
                self.assertFalse(prefix.exists(), "nothing installed after a failed fetch")


class ServerAloneConfigures(unittest.TestCase):
    def test_configures_without_the_test_only_packages(self):
        with tempfile.TemporaryDirectory(prefix="orvella-server-only-") as build_dir:
            configure = subprocess.run(
                ["cmake", "-S", str(ROOT), "-B", build_dir, "-G", "Ninja",
                 "-DORVELLA_TESTS=OFF", "-DORVELLA_BENCH=OFF",
                 # As on a machine where only the server's packages are installed.
                 "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON",
                 "-DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON",
                 "-DCMAKE_DISABLE_FIND_PACKAGE_Python3=ON"],
                capture_output=True, text=True, timeout=300)
            self.assertEqual(configure.returncode, 0, configure.stderr)
            targets = subprocess.run(["cmake", "--build", build_dir, "--", "-t", "targets", "all"],
                                     capture_output=True, text=True, timeout=60, check=True).stdout
            names = {line.split(":")[0] for line in targets.splitlines()}
            self.assertIn("orvella", names)
            self.assertFalse({n for n in names if n.startswith(("tests/", "bench/", "test_", "bench_"))},
                             "no test or benchmark target without the test packages")


if __name__ == "__main__":
    unittest.main(verbosity=2)
