// The extension's decisions from plain data, run with gjs -m against the installed module:
// gjs -m gnome_choice_test.js EXTENSION_DIR. Prints ok or FAIL for each case; the exit
// status is the number of failures.
import {exit, programArgs} from 'system';

const {addressOfPmu, chooseAddress, menuFigures} = await import(`file://${programArgs[0]}/choice.js`);
const set = 'gsettings set s address';
let failures = 0;
function expect(name, actual, expected) {
    const same = JSON.stringify(actual) === JSON.stringify(expected);
    print(`${same ? 'ok' : 'FAIL'}: ${name}`);
    if (!same) {
        print(`  got:      ${JSON.stringify(actual)}\n  expected: ${JSON.stringify(expected)}`);
        failures++;
    }
}

const pmuNames = [
    ['an xe PMU', 'xe_0000_03_00.0', '0000:03:00.0'],
    ['a function above 0', 'xe_0000_c1_1f.7', '0000:c1:1f.7'],
    ['the CPU', 'cpu', null],
    ['i915', 'i915_0000_00_02.0', null],
    ['a function past 7', 'xe_0000_03_00.8', null],
    ['a suffix', 'xe_0000_03_00.0x', null],
];
for (const [name, pmu, address] of pmuNames)
    expect(`addressOfPmu: ${name}`, addressOfPmu(pmu), address);

const choices = [
    ['the address set wins', '0000:04:00.0', ['xe_0000_03_00.0'], {address: '0000:04:00.0', chosen: false}],
    ['the only xe GPU', '', ['cpu', 'xe_0000_03_00.0', 'software'], {address: '0000:03:00.0', chosen: true}],
    ['two xe GPUs', '', ['xe_0000_04_00.0', 'xe_0000_03_00.0'],
        {problem: `2 xe GPUs found: 0000:03:00.0, 0000:04:00.0. Choose one with:\n${set} 0000:03:00.0`}],
    ['none', '', ['cpu'], {problem: `No xe GPU found in /sys/bus/event_source/devices. Choose one with:\n${set} 0000:03:00.0`}],
];
for (const [name, setting, names, choice] of choices)
    expect(`chooseAddress: ${name}`, chooseAddress(setting, names, set), choice);

const labels = [
    ['every figure', 'GPU 1250 MHz, R 37%, V 15%',
        ['Frequency: 1250 MHz', 'Render engines busy: 37%', 'Video engines busy: 15%']],
    ['frequency alone', 'GPU 300 MHz', ['Frequency: 300 MHz', null, null]],
    ['busyness alone', 'GPU R 12%, V 189%', [null, 'Render engines busy: 12%', 'Video engines busy: 189%']],
    ['waiting', 'GPU', [null, null, null]],
    ['ended', 'GPU \u2013', [null, null, null]],
];
for (const [name, label, figures] of labels)
    expect(`menuFigures: ${name}`, menuFigures(label), figures);
exit(failures);
