"""Conversions between Python data and numeric kernels (common/arrays), pinned through the
probe module: the ISO date parser against pandas.to_datetime."""
import datetime as dt

import pandas as pd
import pytest

import zeb.py._probe as probe

EPOCH = dt.datetime(1970, 1, 1)


def pandas_micros(text):
    """Microseconds since 1970 of pandas' reading of `text`, finer digits dropped."""
    stamp = pd.to_datetime(text).to_pydatetime(warn=False)
    return (stamp - EPOCH) // dt.timedelta(microseconds=1)


@pytest.mark.parametrize(
    "text",
    [
        "2024-02-29",  # leap day
        "2000-02-29",  # leap day of a century divisible by 400
        "2024-01-01 00:00",
        "2024-01-01T00:00",
        "2024-03-05 13:07:59",
        "2024-03-05T13:07:59.5",
        "2024-03-05 13:07:59.123456",
        "2024-03-05 13:07:59.1234567",  # 7 to 9 digits: finer than microseconds is dropped
        "2024-03-05T13:07:59.12345678",
        "2024-03-05 13:07:59.123456789",
        "1969-12-31 23:59:59.999999",  # before 1970
        "0001-01-01",  # the first year
        "0001-01-01T00:00:00.000001",
        "9999-12-31 23:59:59.999999",
    ],
)
def test_accepted_texts_read_as_pandas_reads_them(text):
    assert probe.parse_iso(text) == pandas_micros(text)


# Refused texts go to pandas, which reads some of them (time zones, other spellings) and
# refuses the others; either way the result is pandas' own.
@pytest.mark.parametrize(
    "text, pandas_reads",
    [
        ("2023-02-29", False),  # 29 February of a common year
        ("1900-02-29", False),  # a century that is not a leap year
        ("2024-13-01", False),
        ("2024-01-01 24:00", False),
        ("2024-01-01 00:60", False),
        ("2024-01-01 00:00:60", False),
        ("2024-01-01X12:00", False),
        ("2024-01-01 00:00:00+01:00", True),  # an offset: the stamp is not naive
        ("2024-01-01T00:00:00Z", True),
        ("2024-01-01 00:00:00.1234567890", True),  # ten digits
        ("2024-01-01 00:00:00.", True),
        ("2024-01-01T12", True),
        ("2024-1-01", True),
        ("2024/01/01", True),
        ("20240101", True),
        ("0000-01-01", True),
        ("2024-01-01 12:00:00 ", True),
        ("", True),  # NaT
    ],
)
def test_refused_texts_are_left_to_pandas(text, pandas_reads):
    assert probe.parse_iso(text) is None
    if pandas_reads:
        pd.to_datetime(text)
    else:
        with pytest.raises(ValueError):
            pd.to_datetime(text)
