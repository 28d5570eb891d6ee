# Line charts for bench/sweep.sh: one panel per measure, one line per server (the median over
# the rounds, with the min-max spread as error bars), a logarithmic x axis. A point without a
# result is NaN in the data and leaves a gap in its line.
# Called by sweep_report.py as: gnuplot VARS.gp bench/sweep_chart.gp, where VARS.gp sets
#   outfile maintitle xlabel xticsdef logxbase npanels peers colours width height
#   and per panel i: file<i> ylabel<i> ptitle<i> logy<i> (0 linear from zero, 1 log, 2 linear fitted)
# Data columns: x, then per server (in the order of peers) median, min, max.

set terminal svg size width,height dynamic font "sans,11" background rgb "white"
set output outfile
set encoding utf8
set logscale x logxbase
eval xticsdef
set xtics nomirror
set ytics nomirror
set mytics 10
set grid xtics ytics lc rgb "#dddddd"
set border 3
set key outside bottom center horizontal samplen 2 font ",10" height 1
set offsets graph 0.03, graph 0.03, 0, 0
set xlabel xlabel
set format y "%g"
set multiplot layout 1,npanels title maintitle font ",12"
do for [i=1:npanels] {
    set title value(sprintf("ptitle%d", i))
    set ylabel value(sprintf("ylabel%d", i))
    # logy: 1 a logarithmic y axis, 0 a linear one from zero, 2 a linear one fitted to the data
    # (for figures that can be zero or below)
    ly = value(sprintf("logy%d", i))
    if (ly == 1) {
        set logscale y
        set autoscale y
    } else {
        unset logscale y
        if (ly == 2) { set autoscale y } else { set yrange [0:*] }
    }
    f = value(sprintf("file%d", i))
    plot for [k=1:words(peers)] f using 1:(column(3*k-1)):(column(3*k)):(column(3*k+1)) \
        with yerrorlines lw 2 pt 7 ps 0.6 lc rgb word(colours, k) title word(peers, k)
}
unset multiplot
