// The extension's decisions from plain data, run with gjs -m against the installed module:
// gjs -m gnome_choice_test.js EXTENSION_DIR PCI_ADDRESS_CASES, the second the table of
// tests/cases/pci_addresses.txt. Prints ok or FAIL for each case; the exit status is the
// number of failures.
import GLib from 'gi://GLib';
import {exit, programArgs} from 'system';

const {addressOfPmu, barUpdate, chooseAddress} = await import(`file://${programArgs[0]}/choice.js`);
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

// Each address of the shared table as the name of its PMU: a valid one back, else null.
const [, table] = GLib.file_get_contents(programArgs[1]);
const cases = new TextDecoder().decode(table).split('\n').filter(line => line !== '' && !line.startsWith('#'));
expect('the address table has cases', cases.length > 0, true);
for (const line of cases) {
    const verdict = line.split(' ')[0];
    const text = line.slice(verdict.length + 1);
    expect(`addressOfPmu: ${verdict} "${text}"`, addressOfPmu(`xe_${text.replaceAll(':', '_')}`),
        verdict === 'valid' ? text : null);
}
const pmuNames = [
    ['the CPU', 'cpu', null],
    ['i915', 'i915_0000_00_02.0', null],
    ['no prefix', '0000_03_00.0', null],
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

// Lines as the filter writes them; the tooltip's "\n" is JSON's.
const lines = [
    ['every figure', '{"text":"GPU 1250 MHz, R 37%, V 15%, 45 W, 61 \u00b0C","tooltip":"Frequency: 1250 MHz\\nRender engines busy: 37%\\nVideo engines busy: 15%\\nPower: 45 W\\nPackage temperature: 61 \u00b0C\\nVRAM temperature: 48 \u00b0C\\nFan 1: 1200 RPM\\nFan 2: 1180 RPM","class":""}',
        {label: 'GPU 1250 MHz, R 37%, V 15%, 45 W, 61 \u00b0C', figures: ['Frequency: 1250 MHz',
            'Render engines busy: 37%', 'Video engines busy: 15%', 'Power: 45 W', 'Package temperature: 61 \u00b0C',
            'VRAM temperature: 48 \u00b0C', 'Fan 1: 1200 RPM', 'Fan 2: 1180 RPM'], waiting: false, rest: ''}],
    ['one figure', '{"text":"GPU 300 MHz","tooltip":"Frequency: 300 MHz","class":""}',
        {label: 'GPU 300 MHz', figures: ['Frequency: 300 MHz'], waiting: false, rest: ''}],
    ['waiting', '{"text":"GPU","tooltip":"Waiting for the GPU\'s figures","class":"waiting"}',
        {label: 'GPU', figures: [], waiting: true, rest: ''}],
    ['asleep', '{"text":"GPU asleep","tooltip":"The GPU is suspended: nothing of it is read, so that it can sleep","class":"asleep"}',
        {label: 'GPU asleep', figures: [], waiting: false,
            rest: 'The GPU is suspended: nothing of it is read, so that it can sleep'}],
    ['idle', '{"text":"GPU idle","tooltip":"Every GT of the GPU rests, and no counter of it is open","class":"idle"}',
        {label: 'GPU idle', figures: [], waiting: false,
            rest: 'Every GT of the GPU rests, and no counter of it is open'}],
    ['a line that is not JSON', 'GPU 1250 MHz', {label: 'GPU 1250 MHz', figures: [], waiting: false, rest: ''}],
];
for (const [name, line, update] of lines)
    expect(`barUpdate: ${name}`, barUpdate(line), update);
exit(failures);
