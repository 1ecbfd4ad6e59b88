"""Example driver: builds a run configuration and calls the evaluation core's entry points.

Run it through examples/run_example.sh. It writes its working structure, sample data, tables
and plots below --out (default ./out) and logs what it does.
"""
import argparse
import logging
import os
import sys


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default="out", help="output directory (default: ./out)")
    args = parser.parse_args(argv)

    out = os.path.abspath(args.out)
    os.makedirs(out, exist_ok=True)
    os.environ["ZEB_HOME"] = os.path.join(out, "zeb")
    logging.basicConfig(level=logging.INFO, format="%(levelname)s %(message)s", stream=sys.stdout)

    from zeb.py.announce import log_input_availability, log_zeb_banner
    from zeb.py.install_brev_links import setup_structure

    root = setup_structure("brev")
    config = {
        "use_mod": False,
        "use_obs": True,
        "obs_path": os.path.join(root, "input", "obs"),
        "use_station_file": False,
    }
    log_zeb_banner()
    log_input_availability(config)
    logging.info("Example run finished; outputs in %s", out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
