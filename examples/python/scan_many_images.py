#!/usr/bin/env python3
"""examples/python/scan_many_images.py: find the blocks inside many images at once, each image
searched by find_structures in a worker process of Dask's distributed scheduler (Debian:
python3-distributed).

    scan_many_images.py [--scheduler ADDRESS] [--workers N] [--align N] IMAGE...

prints "IMAGE: offset N: size S" for every block, image by image in the order given and in order
of offset within each, as `kyvstruct scan` finds them. Without --scheduler it starts a cluster of
N worker processes on this machine, reachable from 127.0.0.1 only; with it, the workers of that
scheduler must see the same files and have kyvstructuretools installed.
"""

import argparse
import logging
import mmap
import os
import sys

import kyvstructuretools as kyv
from distributed import Client, LocalCluster


def blocks_in(path: str, alignment: int) -> list[tuple[int, int]]:
    """(offset, size) of every block inside the image at `path`, read through a mapping: the
    search reads the pages in place, and the worker's memory holds only the blocks found."""
    with open(path, "rb") as file:
        if os.fstat(file.fileno()).st_size == 0:
            return []
        with mmap.mmap(file.fileno(), 0, access=mmap.ACCESS_READ) as image:
            return list(kyv.find_structures(image, alignment))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[1])
    parser.add_argument("--scheduler", help="the address of a running scheduler")
    parser.add_argument("--workers", type=int, default=os.cpu_count(),
                        help="worker processes of the local cluster (default: one per core)")
    parser.add_argument("--align", type=int, default=1, help="search only multiples of N")
    parser.add_argument("images", nargs="+", metavar="IMAGE")
    arguments = parser.parse_args()

    if arguments.scheduler:
        cluster = None
        client = Client(arguments.scheduler)
    else:
        cluster = LocalCluster(n_workers=arguments.workers, threads_per_worker=1, processes=True,
                               host="127.0.0.1", dashboard_address=None,
                               silence_logs=logging.ERROR)
        client = Client(cluster)
    try:
        # One task per image; each result comes back as its image's turn to be printed comes.
        paths = [os.path.abspath(image) for image in arguments.images]
        tasks = client.map(blocks_in, paths, alignment=arguments.align, pure=False)
        for image, task in zip(arguments.images, tasks):
            for offset, size in task.result():
                print(f"{image}: offset {offset}: size {size}")
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
