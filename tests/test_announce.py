"""Start-up banner and input-availability lines."""
import pytest

import zeb.py.announce as announce

RULE = "=" * 65
MOD_ABSENT = "ℹ️  No model input path ('mod_path') provided. Model processing will be skipped."
OBS_ABSENT = (
    "ℹ️  No observation input path ('obs_path') provided. Observation processing will be skipped."
)
STATION_ABSENT = "ℹ️  No station file provided. Region-based station selection will be used if needed."


@pytest.fixture
def version(monkeypatch):
    monkeypatch.setattr(announce, "ZEB_VERSION", 7)
    monkeypatch.setattr(announce, "ZEB_RELEASE_DATE", "2026-12-14")
    monkeypatch.setattr(announce, "ZEB_DISTRIBUTION", "brev")


def test_banner(root_log, version):
    assert announce.log_zeb_banner() is None
    assert [m for _, m in root_log()] == [
        RULE,
        "ZEB Version       : 7",
        "ZEB Release Date  : 2026-12-14",
        "ZEB Mode          : brev",
        RULE,
    ]
    assert {level for level, _ in root_log()} == {"INFO"}


def test_banner_shows_package_version(root_log):
    from zeb.py.version import ZEB_VERSION

    announce.log_zeb_banner()
    assert root_log()[1][1] == "ZEB Version       : " + ZEB_VERSION


@pytest.mark.parametrize(
    "config, lines",
    [
        ({}, [MOD_ABSENT, OBS_ABSENT, STATION_ABSENT]),
        (
            {"use_mod": True, "mod_path": "/data/mod"},
            ["✅ Model input path available: /data/mod", OBS_ABSENT, STATION_ABSENT],
        ),
        ({"use_obs": 0, "obs_path": "/o"}, [MOD_ABSENT, OBS_ABSENT, STATION_ABSENT]),
        ({"use_obs": "", "obs_path": "/o"}, [MOD_ABSENT, OBS_ABSENT, STATION_ABSENT]),
        (
            {"use_mod": 1, "mod_path": None},
            ["✅ Model input path available: None", OBS_ABSENT, STATION_ABSENT],
        ),
        (
            {"use_obs": "yes", "obs_path": "/o", "use_station_file": 1, "station_file": "s.csv"},
            [
                MOD_ABSENT,
                "✅ Observation input path available: /o",
                "✅ Station file available: s.csv",
            ],
        ),
    ],
)
def test_input_availability(root_log, config, lines):
    assert announce.log_input_availability(config) is None
    assert root_log() == [("INFO", line) for line in lines]


def test_unread_path_key_is_not_touched(root_log):
    class Strict(dict):
        def __getitem__(self, key):
            raise AssertionError(f"read {key}")

    announce.log_input_availability(Strict({"use_obs": 0}))
    assert len(root_log()) == 3


def test_missing_path_stops_after_earlier_lines(root_log):
    with pytest.raises(KeyError) as excinfo:
        announce.log_input_availability({"use_mod": 1, "mod_path": "m", "use_station_file": True})
    assert [m for _, m in root_log()] == ["✅ Model input path available: m", OBS_ABSENT]
    names = [e.name for e in excinfo.traceback]
    assert "zeb.py.announce.log_input_availability" in names


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: announce.log_input_availability(), TypeError,
         "log_input_availability() takes exactly 1 positional argument (0 given)"),
        (lambda: announce.log_zeb_banner(1), TypeError, "log_zeb_banner() takes no arguments (1 given)"),
        (lambda: announce.log_input_availability([]), AttributeError, None),
    ],
)
def test_bad_calls(root_log, call, error, message):
    with pytest.raises(error) as excinfo:
        call()
    if message:
        assert str(excinfo.value) == message
    assert root_log() == []
