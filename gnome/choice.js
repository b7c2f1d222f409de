// What the extension decides from plain data: which GPU to show, and what the menu says of
// a label. No shell or GObject here, so that gjs alone runs its tests.
export const PMU_DIRECTORY = '/sys/bus/event_source/devices';

// Each figure the label can hold, and how the menu names it (as the waybar tooltip does).
const FIGURES = [
    {pattern: /^GPU (\d+) MHz/, text: value => `Frequency: ${value} MHz`},
    {pattern: /[ ,]R (\d+)%/, text: value => `Render engines busy: ${value}%`},
    {pattern: /[ ,]V (\d+)%/, text: value => `Video engines busy: ${value}%`},
];

// addressOfPmu('xe_0000_03_00.0') is '0000:03:00.0'; a name of another PMU gives null.
export function addressOfPmu(name) {
    const match = /^xe_([0-9a-f]{4})_([0-9a-f]{2})_([0-9a-f]{2}\.[0-7])$/.exec(name);
    return match ? `${match[1]}:${match[2]}:${match[3]}` : null;
}

// chooseAddress: the address set, or else the only xe GPU's; with none or several, a
// problem that says what to run (SET_COMMAND followed by an address).
export function chooseAddress(setting, pmuNames, setCommand) {
    if (setting !== '')
        return {address: setting, chosen: false};
    const found = pmuNames.map(addressOfPmu).filter(address => address !== null).sort();
    if (found.length === 1)
        return {address: found[0], chosen: true};
    const example = found[0] ?? '0000:03:00.0';
    const what = found.length === 0
        ? `No xe GPU found in ${PMU_DIRECTORY}.`
        : `${found.length} xe GPUs found: ${found.join(', ')}.`;
    return {problem: `${what} Choose one with:\n${setCommand} ${example}`};
}

// menuFigures('GPU 300 MHz, V 89%') is ['Frequency: 300 MHz', null, 'Video engines busy:
// 89%']: one entry for each figure a label can hold, null when it holds none.
export function menuFigures(label) {
    return FIGURES.map(({pattern, text}) => {
        const match = pattern.exec(label);
        return match ? text(match[1]) : null;
    });
}
