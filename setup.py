# Builds the `_wayvane` extension with the project's CMake build (release
# preset, no tests or benchmarks) in build/pip and hands the module to
# setuptools. Works offline: everything it needs comes from Debian packages.
# WAYVANE_JOBS=N sets the build jobs (default: the CPU count).
import os
import pathlib
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build_dir = ROOT / "build" / "pip"
        jobs = os.environ.get("WAYVANE_JOBS", str(os.cpu_count() or 2))
        subprocess.check_call(
            [
                "cmake",
                "--preset",
                "release",
                "-B",
                str(build_dir),
                f"-DPython3_EXECUTABLE={sys.executable}",
                "-DWAYVANE_BUILD_TESTS=OFF",
                "-DWAYVANE_BUILD_BENCH=OFF",
            ],
            cwd=ROOT,
        )
        subprocess.check_call(
            ["cmake", "--build", str(build_dir), "--target", ext.name, "-j", jobs], cwd=ROOT
        )
        built = sorted((build_dir / "src" / "python").glob(f"{ext.name}.cpython-*.so"))
        if not built:
            raise RuntimeError(f"CMake did not produce {ext.name}")
        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built[-1], target)


setup(
    ext_modules=[Extension("_wayvane", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
)
