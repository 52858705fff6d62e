// The value table of the selected poll device: a row per value with its alias, its format and the
// value cell that writes back.

import { memo, useMemo } from 'react';

import { useI18n } from '../i18n/I18nProvider';
import { isValueFormat, NO_VALUE, type ValueFormat } from './formats';
import type { PanelActions } from './panelActions';
import { isRegisterFunction, type PollRow } from './poll';
import { toShownAddress } from './PollDialog';
import { useFormatOptions } from './PollFields';
import { PollValueCell } from './PollValueCell';
import type { PollDevice } from './setup';
import { valueColumnTexts } from './valueWidth';

// Drawn again only when the device, its values, their marking or the connection changes; of the
// rows, only those whose value, mark or settings changed.
export const PollTable = memo(function PollTable(props: {
  device: PollDevice;
  rows: readonly PollRow[];
  values: readonly string[];
  changed: ReadonlySet<number>;
  connected: boolean;
  actions: PanelActions;
}) {
  const { t } = useI18n();
  const { device, rows, values, changed, connected, actions } = props;
  const registerFn = isRegisterFunction(device.fn);
  const formatOptions = useFormatOptions();
  const widest = useMemo(() => valueColumnTexts(rows.map((row) => row.format)), [rows]);
  return (
    <div className="poll-table">
      <table>
        <thead>
          <tr>
            <th>{t('address')}</th>
            {/* The alias column gives way first, down to less than its header, which is then
                cut and whole in its tooltip. */}
            <th title={t('alias')}>
              <span className="poll-alias-head">{t('alias')}</span>
            </th>
            {registerFn && <th className="poll-format-col">{t('displayFmt')}</th>}
            <th>
              {t('value')}
              {/* Lines of no height that give the column the width of the widest values its
                  rows can show, as drawn in the inputs' font; the inputs only fill it. */}
              <span className="poll-value-sizer" aria-hidden="true">
                {widest.map((text) => (
                  <span key={text}>{text}</span>
                ))}
              </span>
            </th>
          </tr>
        </thead>
        <tbody>
          {rows.map((row, i) => (
            <PollTableRow
              key={row.address}
              row={row}
              value={values[i] ?? NO_VALUE}
              alias={device.aliases[String(row.address)] ?? ''}
              changed={changed.has(row.address)}
              editable={connected && row.remainder === 0 && (device.fn === 1 || device.fn === 3)}
              base1={device.base1}
              formatOptions={registerFn ? formatOptions : null}
              actions={actions}
            />
          ))}
        </tbody>
      </table>
    </div>
  );
});

const PollTableRow = memo(function PollTableRow(props: {
  row: PollRow;
  value: string;
  alias: string;
  changed: boolean;
  editable: boolean;
  base1: boolean;
  formatOptions: readonly (readonly [ValueFormat, string])[] | null;
  actions: PanelActions;
}) {
  const { row, value, actions, formatOptions } = props;
  return (
    <tr>
      <td>{toShownAddress(row.address, props.base1)}</td>
      <td>
        <input
          className="poll-alias"
          value={props.alias}
          onChange={(e) => actions.setAlias(row.address, e.currentTarget.value)}
        />
      </td>
      {formatOptions && (
        <td className="poll-format-col">
          <select
            className="poll-format"
            value={row.format}
            onChange={(e) => {
              const format = e.currentTarget.value;
              if (isValueFormat(format)) actions.setRowFormat(row.address, format);
            }}
          >
            {formatOptions.map(([f, label]) => (
              <option key={f} value={f}>
                {label}
              </option>
            ))}
          </select>
        </td>
      )}
      <td className={props.changed ? 'changed' : undefined}>
        <PollValueCell value={value} editable={props.editable} onCommit={(typed) => actions.commit(row, value, typed)} />
      </td>
    </tr>
  );
});
