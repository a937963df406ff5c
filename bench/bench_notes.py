#!/usr/bin/env python3
"""Note tracker benchmark against pieces with known notes.

Writes seven MIDI pieces (flute melody, violin with vibrato, voice, piano with
chords, four-voice organ chorale, bass line, fast runs over held chords),
renders them with FluidSynth and a General MIDI sound font, analyses each with
`tsc --analyze`, tunes the tracker settings on two named pieces (the flute,
monophonic, and the piano, polyphonic), freezes them and scores the other five:
frame by frame at 10 ms with semitone resolution (estimates within 0.1 s after
a note-off of the same pitch are not counted) and note by note (onset within
50 ms, same pitch). Prints one table per piece and the pooled figures.

Needs (not installed by scripts/install-deps.sh, the sound font is large):
    apt-get install fluidsynth fluid-soundfont-gm python3-mido
Usage:
    python3 bench/bench_notes.py [--build build] [--work build/bench-notes] [--no-tune]
Renders vary slightly between FluidSynth runs; this is a benchmark, not a test.
The work folder holds the WAV files and the analysis cache; nothing of it is
meant to be committed.
"""
import argparse
import glob
import math
import os
import random
import subprocess
import sys

import mido

SOUND_FONT = "/usr/share/sounds/sf2/FluidR3_GM.sf2"
TUNE_PIECES = ["flute_melody", "piano_chords"]
FRAME = 0.01
TICKS = 480
TEMPO_US = 500000  # 120 BPM: 960 ticks per second

# ---------------------------------------------------------------- pieces

C_MAJOR = [0, 2, 4, 5, 7, 9, 11]


def scale_notes(lo, hi, steps=C_MAJOR):
    return [n for n in range(lo, hi + 1) if n % 12 in steps]


def melody(rng, lo, hi, total, durations, gap=0.05, start=0.5):
    notes = []
    pool = scale_notes(lo, hi)
    i = len(pool) // 2
    t = start
    while t < total:
        d = rng.choice(durations)
        i = max(0, min(len(pool) - 1, i + rng.choice([-2, -1, -1, 1, 1, 2, 3, -3])))
        notes.append((t, max(0.08, d - gap), pool[i], rng.randint(80, 110)))
        t += d
    return notes


PROGRESSION = [  # roots (semitones above C) and chord qualities in C major
    (0, "M"), (5, "M"), (7, "M"), (9, "m"), (2, "m"), (7, "M"), (0, "M"), (4, "m"),
]


def triad(root, quality):
    third = 4 if quality == "M" else 3
    return [root, root + third, root + 7]


def piece_flute(rng):
    return {"program": 73, "notes": melody(rng, 72, 91, 32.0, [0.25, 0.5, 0.5, 0.75, 1.0])}


def piece_violin(rng):
    notes = melody(rng, 55, 88, 32.0, [0.5, 0.75, 1.0, 1.5], gap=0.03)
    return {"program": 40, "notes": notes, "vibrato": (5.5, 0.3)}  # Hz, semitones peak


def piece_voice(rng):
    return {"program": 53, "notes": melody(rng, 55, 76, 32.0, [0.5, 1.0, 1.0, 1.5, 2.0], gap=0.15)}


def piece_piano(rng):
    notes = []
    t = 0.5
    k = 0
    while t < 32.0:
        root, q = PROGRESSION[k % len(PROGRESSION)]
        chord = [48 + n for n in triad(root, q)]
        inv = rng.randint(0, 2)
        chord = sorted(n + 12 if j < inv else n for j, n in enumerate(chord))
        for n in chord:
            notes.append((t, 1.9, n, rng.randint(70, 90)))
        # right-hand melody over the chord, from its notes and the scale
        pool = [n for n in scale_notes(67, 86)]
        u = t
        while u < t + 2.0 - 1e-9:
            d = rng.choice([0.25, 0.5, 0.5, 1.0])
            d = min(d, t + 2.0 - u)
            notes.append((u, d - 0.04, rng.choice(pool), rng.randint(85, 110)))
            u += d
        t += 2.0
        k += 1
    return {"program": 0, "notes": notes}


def piece_organ(rng):
    notes = []
    t = 0.5
    k = 0
    prev = None
    while t < 32.0:
        root, q = PROGRESSION[k % len(PROGRESSION)]
        pcs = triad(root, q)
        bass = 36 + root if 36 + root >= 40 else 48 + root
        ranges = [(48, 60), (55, 67), (62, 76)]
        voices = [bass]
        for lo, hi in ranges:
            cands = [n for n in range(lo, hi + 1) if (n % 12) in [p % 12 for p in pcs]]
            if prev:
                target = prev[len(voices)]
                cands.sort(key=lambda n: abs(n - target))
            voices.append(cands[0] if prev else rng.choice(cands))
        voices = sorted(voices)
        d = rng.choice([1.0, 1.0, 1.5, 2.0])
        for n in voices:
            notes.append((t, d - 0.05, n, 90))
        prev = voices
        t += d
        k += 1
    return {"program": 19, "notes": notes}


def piece_bass(rng):
    return {"program": 33, "notes": melody(rng, 28, 55, 32.0, [0.25, 0.5, 0.5, 0.75], gap=0.04)}


def piece_runs(rng):
    notes = []
    t = 0.5
    k = 0
    while t < 32.0:
        root, q = PROGRESSION[k % len(PROGRESSION)]
        for n in triad(root, q):
            notes.append((t, 1.95, 40 + n, 70))
        pool = scale_notes(60, 86)
        i = rng.randrange(len(pool))
        direction = rng.choice([-1, 1])
        u = t
        while u < t + 2.0 - 1e-9:
            notes.append((u, 0.1, pool[i], rng.randint(90, 110)))
            i += direction
            if i < 0 or i >= len(pool):
                direction = -direction
                i += 2 * direction
            u += 0.125
        t += 2.0
        k += 1
    return {"program": 0, "notes": notes}


PIECES = [
    ("flute_melody", piece_flute),
    ("violin_vibrato", piece_violin),
    ("voice", piece_voice),
    ("piano_chords", piece_piano),
    ("organ_chorale", piece_organ),
    ("bass_line", piece_bass),
    ("fast_runs", piece_runs),
]


def write_midi(path, piece):
    mid = mido.MidiFile(type=1, ticks_per_beat=TICKS)
    tempo = mido.MidiTrack()
    tempo.append(mido.MetaMessage("set_tempo", tempo=TEMPO_US, time=0))
    mid.tracks.append(tempo)
    track = mido.MidiTrack()
    mid.tracks.append(track)
    ev = [(0, 0, mido.Message("program_change", program=piece["program"], time=0))]
    tick = lambda s: int(round(s * 1e6 / TEMPO_US * TICKS))
    end = 0.0
    for (on, dur, note, vel) in piece["notes"]:
        ev.append((tick(on), 2, mido.Message("note_on", note=note, velocity=vel)))
        ev.append((tick(on + dur), 1, mido.Message("note_off", note=note, velocity=64)))
        end = max(end, on + dur)
    if "vibrato" in piece:
        hz, depth = piece["vibrato"]
        t = 0.0
        while t < end + 0.5:
            bend = int(round(8191 * depth / 2.0 * math.sin(2 * math.pi * hz * t)))
            ev.append((tick(t), 0, mido.Message("pitchwheel", pitch=bend)))
            t += 0.02
    ev.sort(key=lambda e: (e[0], e[1]))
    last = 0
    for t, _, m in ev:
        track.append(m.copy(time=t - last))
        last = t
    mid.save(path)


# ---------------------------------------------------------------- scoring

def read_csv(path):
    notes = []
    with open(path) as f:
        next(f)
        for line in f:
            on, off, n, _ = line.strip().split(",")
            notes.append((float(on), float(off), int(n)))
    return notes


def frame_counts(ref, est, duration):
    """True positives, false positives, false negatives over 10 ms frames."""
    nframes = int(math.ceil(duration / FRAME)) + 1
    def active(notes):
        frames = [set() for _ in range(nframes)]
        for on, off, n in notes:
            for k in range(max(0, int(math.ceil(on / FRAME))), min(nframes, int(math.ceil(off / FRAME)))):
                frames[k].add(n)
        return frames
    r, e = active(ref), active(est)
    # Pitches whose reference note ended within the last 0.1 s at each frame.
    grace = [set() for _ in range(nframes)]
    for on, off, n in ref:
        for k in range(max(0, int(math.ceil(off / FRAME))), min(nframes, int(math.ceil((off + 0.1) / FRAME)))):
            grace[k].add(n)
    tp = fp = fn = 0
    for k in range(nframes):
        tp += len(r[k] & e[k])
        fp += len(e[k] - r[k] - grace[k])
        fn += len(r[k] - e[k])
    return tp, fp, fn


def note_counts(ref, est, tol=0.05):
    used = [False] * len(est)
    tp = 0
    for on, _, n in sorted(ref):
        best, bd = -1, tol + 1e-9
        for j, (eon, _, en) in enumerate(est):
            if not used[j] and en == n and abs(eon - on) <= bd:
                best, bd = j, abs(eon - on)
        if best >= 0:
            used[best] = True
            tp += 1
    return tp, len(est) - tp, len(ref) - tp


def prf(tp, fp, fn):
    p = tp / (tp + fp) if tp + fp else 0.0
    r = tp / (tp + fn) if tp + fn else 0.0
    f = 2 * p * r / (p + r) if p + r else 0.0
    return p, r, f


# ---------------------------------------------------------------- driver

def run(cmd, cwd=None):
    res = subprocess.run(cmd, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if res.returncode != 0:
        sys.exit("failed: %s\n%s" % (" ".join(cmd), res.stderr[-2000:]))
    return res


def track(tool, cache, out_csv, settings):
    run([tool, cache, out_csv] + ["%s=%s" % kv for kv in sorted(settings.items())])
    return read_csv(out_csv)


def score(tool, work, names, data, settings):
    rows = {}
    for name in names:
        ref, cache, duration = data[name]
        est = track(tool, cache, os.path.join(work, name + ".est.csv"), settings)
        rows[name] = (frame_counts(ref, est, duration), note_counts(ref, est))
    return rows


def pooled_frame_f(rows):
    tp = sum(r[0][0] for r in rows.values())
    fp = sum(r[0][1] for r in rows.values())
    fn = sum(r[0][2] for r in rows.values())
    return prf(tp, fp, fn)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--work", default="build/bench-notes")
    ap.add_argument("--no-tune", action="store_true", help="score every piece with the built-in defaults")
    ap.add_argument("--seed", type=int, default=18)
    args = ap.parse_args()
    tsc = os.path.abspath(os.path.join(args.build, "bin", "tsc"))
    tool = os.path.abspath(os.path.join(args.build, "bin", "tsc-note-track"))
    work = os.path.abspath(args.work)
    os.makedirs(work, exist_ok=True)
    if not os.path.exists(SOUND_FONT):
        sys.exit("needs %s (apt-get install fluid-soundfont-gm)" % SOUND_FONT)

    data = {}
    for k, (name, make) in enumerate(PIECES):
        piece = make(random.Random(args.seed * 100 + k))
        mid, wav = os.path.join(work, name + ".mid"), os.path.join(work, name + ".wav")
        write_midi(mid, piece)
        if not os.path.exists(wav):
            run(["fluidsynth", "-ni", "-q", "-g", "0.5", "-r", "44100", "-F", wav, SOUND_FONT, mid])
        run([tsc, "--analyze", name + ".wav"], cwd=work)
        caches = glob.glob(os.path.join(work, "Cache", name + ".wav.*"))
        caches.sort(key=os.path.getmtime)
        ref = [(on, on + d, n) for on, d, n, _ in piece["notes"]]
        duration = max(off for _, off, _ in ref) + 1.0
        data[name] = (ref, caches[-1], duration)
        print("%-15s %3d notes, %.1f s" % (name, len(ref), duration - 1.0), file=sys.stderr)

    settings = {}
    if not args.no_tune:
        # Coordinate search on the two tuning pieces, by their pooled frame F.
        grid = {
            "sensitivity": [0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8],
            "onsetDelaySeconds": [0.0, 0.02, 0.04, 0.06, 0.08, 0.1, 0.12],
            "offsetDelaySeconds": [0.0, 0.03, 0.05, 0.07, 0.1, 0.13, 0.16, 0.2],
            "ghostMargin": [0.8, 1.0, 1.15, 1.3, 1.5, 1.8, 2.2],
            "ghostSum": [0, 1],
            "columnFraction": [0.0, 0.04, 0.08, 0.12, 0.18, 0.25],
            "offsetRatio": [0.3, 0.4, 0.5, 0.65, 0.8],
            "harmonicFraction": [0.0, 0.08, 0.15, 0.25, 0.4],
            "lowNoteHarmonic": [0.4, 0.5, 0.6, 0.75, 0.9, 9.0],
            "lowNoteFloor": [0.1, 0.2, 0.35, 0.5],
            "lowNoteOvertone": [0.8, 1.0, 1.2, 1.5],
            "minLengthSeconds": [0.03, 0.05, 0.08, 0.12],
            "gapColumns": [0, 1, 2, 4, 6],
        }
        best = pooled_frame_f(score(tool, work, TUNE_PIECES, data, settings))[2]
        for _ in range(2):
            for key, values in grid.items():
                for v in values:
                    trial = dict(settings, **{key: v})
                    f = pooled_frame_f(score(tool, work, TUNE_PIECES, data, trial))[2]
                    if f > best + 1e-4:
                        best, settings = f, trial
            print("tuning: F %.3f with %s" % (best, settings), file=sys.stderr)

    print("Frozen settings: %s" % (settings or "built-in defaults"))
    names = [n for n, _ in PIECES]
    rows = score(tool, work, names, data, settings)
    print()
    print("| piece | role | frame P | frame R | frame F | note P | note R | note F |")
    print("|---|---|---|---|---|---|---|---|")
    for name in names:
        fr, nt = rows[name]
        role = "tuning" if name in TUNE_PIECES and not args.no_tune else "scored"
        print("| %s | %s | %.3f | %.3f | %.3f | %.3f | %.3f | %.3f |" % ((name, role) + prf(*fr) + prf(*nt)))
    scored = {n: r for n, r in rows.items() if args.no_tune or n not in TUNE_PIECES}
    fp = pooled_frame_f(scored)
    ntp = sum(r[1][0] for r in scored.values())
    nfp = sum(r[1][1] for r in scored.values())
    nfn = sum(r[1][2] for r in scored.values())
    print()
    print("Pooled over the %d scored pieces: frame P %.3f R %.3f F %.3f; note P %.3f R %.3f F %.3f"
          % ((len(scored),) + fp + prf(ntp, nfp, nfn)))


if __name__ == "__main__":
    main()
