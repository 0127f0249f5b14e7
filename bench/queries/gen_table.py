"""A table of ROWS rows `id,name,price` shaped like a product list: names
of varied length (a word to a long description, some "Maker, Model" names
quoted for their comma), prices as decimals with two places.

usage: gen_table.py OUT.csv [ROWS (300000)]
"""
import random
import sys

out = sys.argv[1]
rows = int(sys.argv[2]) if len(sys.argv) > 2 else 300000
rng = random.Random(7)
makers = ["Acme", "Globex", "Initech", "Umbrella", "Stark", "Wayne", "Tyrell", "Cyberdyne", "Soylent", "Hooli"]
things = ["lamp", "chair", "kettle", "drill", "router", "blender", "headphones", "backpack", "monitor", "stapler"]
words = ["compact", "deluxe", "refurbished", "cordless", "stainless", "ergonomic", "waterproof", "limited edition",
         "two-pack", "with carrying case", "for outdoor use", "replacement part", "blue", "large", "spare"]

with open(out, "w", newline="") as f:
    f.write("id,name,price\n")
    for i in range(rows):
        shape = rng.random()
        if shape < 0.15:  # "Maker, Model": quoted for its comma
            name = '"%s, %s %d"' % (rng.choice(makers), rng.choice(things).title(), rng.randrange(100, 9999))
        elif shape < 0.25:  # a single word
            name = rng.choice(things)
        else:  # a description of a few to many words
            n = rng.choice([1, 2, 2, 3, 3, 4, 6, 9])
            name = " ".join([rng.choice(makers), rng.choice(things)] + rng.sample(words, min(n, len(words))))
            if rng.random() < 0.05:  # a longer text with a comma in it
                name = '"%s, %s"' % (name, " ".join(rng.sample(words, 5)))
        cents = int(rng.lognormvariate(7.5, 1.2))
        f.write("%d,%s,%d.%02d\n" % (i, name, cents // 100, cents % 100))
