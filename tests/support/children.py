"""What the test scripts do with the programs they start: a free port, the
wait for a port or a line of output, and stopping every child whatever
happened (terminate, then kill after a grace period)."""
import socket
import subprocess
import time


def free_port(host="127.0.0.1"):
    with socket.socket() as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def wait_port(port, seconds=10.0, host="127.0.0.1"):
    """True once something accepts on host:port, False after `seconds`."""
    end = time.time() + seconds
    while time.time() < end:
        try:
            socket.create_connection((host, port), 0.2).close()
            return True
        except OSError:
            time.sleep(0.1)
    return False


def wait_line(proc, word, seconds):
    """Reads the child's output (text mode) until a line holds `word`."""
    end = time.time() + seconds
    while time.time() < end:
        line = proc.stdout.readline()
        if not line:
            break
        if word in line:
            return
    raise RuntimeError(f"no '{word}' from {proc.args[0]}")


def stop_all(procs, grace=5.0):
    """Stops the children, the last started first."""
    for p in reversed(procs):
        if p.poll() is None:
            p.terminate()
    for p in reversed(procs):
        try:
            p.wait(grace)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
