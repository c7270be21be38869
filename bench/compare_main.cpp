// The main of every benchmark program: Google Benchmark's run as usual, then the
// comparisons of compare.h, each the peer's time per iteration divided by ours.
#include "compare.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

struct declared {
	const char *what, *peer, *ours;
};

std::vector<declared> &comparisons()
{
	static std::vector<declared> list;
	return list;
}

// The median over repetitions, so that --benchmark_repetitions gives steadier ratios.
double median(std::vector<double> v)
{
	std::sort(v.begin(), v.end());
	size_t n = v.size();
	return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Seconds in one of Google Benchmark's time units.
double unit_seconds(benchmark::TimeUnit unit)
{
	switch (unit) {
	case benchmark::kSecond: return 1;
	case benchmark::kMillisecond: return 1e-3;
	case benchmark::kMicrosecond: return 1e-6;
	default: return 1e-9;
	}
}

// What one case measured, in seconds per iteration: each repetition's time, or only
// the median when the display shows aggregates alone. A case that asked for
// wall-clock time (one that waits on a network peer) is judged by it, any other by
// its CPU time, as Google Benchmark itself shows them.
struct measured {
	std::vector<double> real_seconds, cpu_seconds;
	double median_real = 0, median_cpu = 0;
	bool have_median = false;
	bool real_time = false;
	std::string error;

	bool empty() const { return !have_median && real_seconds.empty(); }
	double seconds(bool real) const
	{
		if (have_median)
			return real ? median_real : median_cpu;
		return median(real ? real_seconds : cpu_seconds);
	}
};

// Passes every run on to the display reporter chosen by --benchmark_format and
// keeps the times.
class recording_reporter : public benchmark::BenchmarkReporter {
public:
	explicit recording_reporter(benchmark::BenchmarkReporter *display) : display_(display) {}

	bool ReportContext(const Context &context) override { return display_->ReportContext(context); }

	void ReportRuns(const std::vector<Run> &runs) override
	{
		for (const Run &run : runs) {
			bool is_median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
			if (run.run_type != Run::RT_Iteration && !is_median)
				continue;
			std::string name = run.run_name.function_name;
			if (!run.run_name.args.empty())
				name += "/" + run.run_name.args;
			measured &m = cases_[name];
			if (run.error_occurred) {
				m.error = run.error_message;
				continue;
			}
			if (run.iterations <= 0)
				continue;
			m.real_time = !run.run_name.time_type.empty();
			// The times per iteration as the display prints them.
			double real = run.GetAdjustedRealTime() * unit_seconds(run.time_unit);
			double cpu = run.GetAdjustedCPUTime() * unit_seconds(run.time_unit);
			if (is_median) {
				m.have_median = true;
				m.median_real = real;
				m.median_cpu = cpu;
			} else {
				m.real_seconds.push_back(real);
				m.cpu_seconds.push_back(cpu);
			}
		}
		display_->ReportRuns(runs);
	}

	void Finalize() override { display_->Finalize(); }

	const measured *find(const std::string &name) const
	{
		auto it = cases_.find(name);
		return it == cases_.end() ? nullptr : &it->second;
	}

private:
	benchmark::BenchmarkReporter *display_;
	std::map<std::string, measured> cases_;
};

std::string duration_text(double seconds)
{
	static const struct {
		double scale;
		const char *unit;
	} units[] = {{1, "s"}, {1e-3, "ms"}, {1e-6, "us"}, {1e-9, "ns"}};
	for (const auto &u : units)
		if (seconds >= u.scale || u.scale == 1e-9) {
			char text[32];
			std::snprintf(text, sizeof text, "%.3g %s", seconds / u.scale, u.unit);
			return text;
		}
	return {};
}

void print_ratios(const recording_reporter &rec)
{
	// Without a filter every declared case runs, so a missing one is misnamed.
	const std::string filter = benchmark::GetBenchmarkFilter();
	const bool all_ran = filter.empty() || filter == "." || filter == "all";
	bool header = false;
	for (const declared &c : comparisons()) {
		const measured *peer = rec.find(c.peer), *ours = rec.find(c.ours);
		if ((!peer || !ours) && !all_ran)
			continue;
		if (!header) {
			std::printf("\nRatios, peer time / our time (above 1: ours is faster):\n");
			header = true;
		}
		if (!peer || !ours) {
			std::printf("   n/a  %s: no case is named %s\n", c.what, peer ? c.ours : c.peer);
			continue;
		}
		if (!peer->error.empty() || !ours->error.empty() || peer->empty() || ours->empty()) {
			const measured *failed = !peer->error.empty() || peer->empty() ? peer : ours;
			std::printf("   n/a  %s: %s failed: %s\n", c.what, failed == peer ? c.peer : c.ours,
				failed->error.empty() ? "no time measured" : failed->error.c_str());
			continue;
		}
		// Both sides by the same clock: wall-clock when either case asked for it.
		bool real = peer->real_time || ours->real_time;
		double p = peer->seconds(real), o = ours->seconds(real);
		std::printf("%6.2f  %s  (%s %s / %s %s, %s time)\n", p / o, c.what, c.peer, duration_text(p).c_str(),
			c.ours, duration_text(o).c_str(), real ? "wall-clock" : "CPU");
	}
	std::fflush(stdout);
}

} // namespace

namespace vorn::bench {

comparison::comparison(const char *what, const char *peer_case, const char *our_case)
{
	comparisons().push_back({what, peer_case, our_case});
}

} // namespace vorn::bench

int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	// Owned by the benchmark library.
	recording_reporter rec(benchmark::CreateDefaultDisplayReporter());
	benchmark::RunSpecifiedBenchmarks(&rec);
	print_ratios(rec);
	benchmark::Shutdown();
	return 0;
}
