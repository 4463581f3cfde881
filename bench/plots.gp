# The pictures of BENCHMARKS.md, from the tables that pelmora_bench writes
# with --data-dir (see bench/plot_data.hpp); scripts/bench runs it as
#   gnuplot -e "data='DIR'; out='DIR'" bench/plots.gp
# and it writes, one panel per network measured (loopback, then each LAN link):
#   paced-cdf.png    scenario 4: paced input, client to server
#   stream-cdf.png   scenario 8: the same input while the screen streams
#   throughput.png   scenarios 1 and 2: down and up, MB/s
# The delay plots show the whole distribution on a tail-friendly axis: the
# share of the input records that took at least x ms, on a log scale, so p50,
# p99 and p99.9 are equally far apart.

set terminal pngcairo size 1500,520 font "DejaVu Sans,11"
set datafile separator "\t"
set datafile commentschars "#"

networks = system("grep -v '^#' '".data."/networks.tsv' | cut -f1")
rates = system("grep -v '^#' '".data."/networks.tsv' | cut -f2")
count = words(networks)
title_of(net) = net eq "loopback" ? "loopback (MTU 64 KiB, no rate)" : \
    net eq "1g" ? "LAN 1 Gbit/s (veth, MTU 1500, tbf)" : \
    net eq "100m" ? "LAN 100 Mbit/s (veth, MTU 1500, tbf)" : net

lanes = "pelmora websockify fwd-nodelay direct"
color(lane) = lane eq "pelmora" ? "#c0392b" : lane eq "websockify" ? "#2471a3" : \
    lane eq "fwd-nodelay" ? "#229954" : "#7f8c8d"
dash(lane) = lane eq "direct" ? 2 : 1
file_ok(f) = system("test -s '".f."' && echo 1 || echo 0") eq "1"
# A panel of a network that lacks the scenario: gnuplot refuses "plot NaN"
# (no point in range), so a constant above the panel's range, drawn nowhere.
empty_panel = 'set label 1 "not measured" at graph 0.5, 0.5 center; set xrange [0:1]; set yrange [0:1]; ' . \
    'plot 2 notitle; unset label 1; set autoscale x'

do for [scenario in "paced stream"] {
    set output out."/".scenario."-cdf.png"
    set multiplot layout 1, count title (scenario eq "paced" ? \
        "Paced input (one record every 2 ms), client → server: share of records at least this late" : \
        "Paced input while the screen streams down, client → server: share of records at least this late")
    set logscale xy
    set xlabel "delay, ms"
    set ylabel "share of records ≥ x"
    set ytics ("all" 1, "p50" 0.5, "p90" 0.1, "p99" 0.01, "p99.9" 0.001, "p99.99" 0.0001)
    set yrange [0.0001:1.05]
    set grid xtics ytics mxtics
    set key bottom left
    do for [i = 1:count] {
        net = word(networks, i)
        set title title_of(net)
        files = ""
        do for [lane in lanes] {
            f = data."/cdf-".scenario."-".net."-".lane.".tsv"
            if (file_ok(f)) { files = files." ".lane }
        }
        if (words(files) > 0) {
            plot for [lane in files] data."/cdf-".scenario."-".net."-".lane.".tsv" using 1:3 \
                with lines lw 2 dt dash(lane) lc rgb color(lane) title lane
        } else {
            unset logscale
            eval empty_panel
            set logscale xy
            set yrange [0.0001:1.05]
        }
    }
    unset multiplot
}

set output out."/throughput.png"
unset logscale
unset grid
set grid ytics
set ytics auto
set yrange [0:*]
set multiplot layout 1, count title "Down (server → client, 4 KiB reads) and up (client → server, 64 KiB messages), MB/s; dashed: the link's rate"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set boxwidth 0.9
set xtics rotate by -30
set key top right
set ylabel "MB/s (10^6 bytes)"
unset xlabel
do for [i = 1:count] {
    net = word(networks, i)
    rate = word(rates, i) + 0
    set title title_of(net)
    f = data."/throughput-".net.".tsv"
    if (file_ok(f)) {
        if (rate > 0) {
            set arrow 1 from graph 0, first rate to graph 1, first rate nohead dt 2 lw 2 lc rgb "#555555"
            set yrange [0:rate * 1.15]
        } else {
            unset arrow 1
            set yrange [0:*]
        }
        plot f using 2:xtic(1) title "down" lc rgb "#c0392b", '' using 3 title "up" lc rgb "#2471a3"
    } else {
        eval empty_panel
    }
}
unset multiplot
