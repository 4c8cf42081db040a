"""The results table the bench scripts print: a heading, then one line per figure."""


def report(unit, detail, figures, measure):
    """Prints "ns per <unit>" and ``detail``, then each figure's name beside ``measure(*rest)``
    for its ``(name, *rest)``, each line as soon as it is measured."""
    heading = f"ns per {unit}"
    width = max(len(name) for name, *_ in figures)
    print(f"{heading:>{width + 1 + len(heading)}}  ({detail})")
    for name, *rest in figures:
        print(f"{name:<{width}}  {measure(*rest):{len(heading) - 1}.0f}")
