#!/usr/bin/python3
# job-writes.py: by hand, what the job-control cases judge: a background job's write to its terminal
# with TOSTOP set (Linux stops it by SIGTTOU) and one of an orphaned process group (Linux refuses
# it, EIO). Each outcome comes through a pipe, since the terminal is the thing judged. Run it
# plain and as `runsc --network=none do python3 tests/gvisor/job-writes.py` (docs/runners.md).
import os, pty, select, signal, termios, time
report_r, report_w = os.pipe()
def write_and_report(who):
    try:
        os.write(1, b"written\n"); result = "written"
    except OSError as error:
        result = error.strerror
    os.write(report_w, ("%s: %s\n" % (who, result)).encode())
pid, master = pty.fork()
if pid == 0:  # the session's leader, on the terminal, TOSTOP set
    attrs = termios.tcgetattr(0); attrs[3] |= termios.TOSTOP; termios.tcsetattr(0, termios.TCSANOW, attrs)
    job = os.fork()
    if job == 0:
        os.setpgid(0, 0); write_and_report("background job"); os._exit(0)
    os.setpgid(job, job)
    _, status = os.waitpid(job, os.WUNTRACED)
    if os.WIFSTOPPED(status):
        os.write(report_w, b"background job: stopped by SIGTTOU\n"); os.kill(job, signal.SIGKILL)
    parent = os.fork()
    if parent == 0:  # a group of its own, whose parent then ends: orphaned
        os.setpgid(0, 0)
        if os.fork() == 0:
            time.sleep(0.5); write_and_report("orphaned job"); os._exit(0)
        os._exit(0)
    time.sleep(1.5)
    os._exit(0)
os.close(report_w)
deadline = time.time() + 3
while time.time() < deadline:
    ready, _, _ = select.select([master, report_r], [], [], 0.2)
    for fd in ready:
        try:
            data = os.read(fd, 1000)
        except OSError:
            data = b""
        if fd == report_r and data: print(data.decode(), end="", flush=True)
