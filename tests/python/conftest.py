# The module under test is found through PYTHONPATH (the build directory's
# src/python, see scripts/test).
import pytest


@pytest.fixture(scope="session")
def wayvane():
    import _wayvane

    return _wayvane


@pytest.fixture(scope="session")
def testutil():
    # Built with the tests only; it exposes the argument binder.
    return pytest.importorskip("_wayvane_testutil")
